#pragma once

// What tests and benchmarks reach inside the App and the send loop, which the program itself
// never does: a page whose browser they own, the events a run sends, the export without its
// dialog, and the loop over a plain list. Linked as morvel_app_testing.

#include "app/app.h"
#include "app/internal.h"
#include "core/result.h"
#include "shell/bindings.h"

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::app::testing {

// Puts a page in place whose browser the caller owns. The current browser, if any, stays.
void usePage(App& app, std::shared_ptr<browser::Page> page);

// Where the runs' events go instead of the page; empty sends them to the page again. A run keeps
// the sink it started with.
using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;
void setEventSink(App& app, EventSink sink);

// Writes the last run's results to `path`, as ExportResults does after its dialog.
Result<std::string> exportResultsTo(App& app, const std::string& path,
                                    const std::string& lang = "zh");

// Types `message` into the open chat's box; the error's text, or empty.
std::string inputText(browser::Page& page, const std::string& message);

// The send loop over a list and a template, every number used as written; those not sent.
std::vector<Unsent> sendMessages(browser::Page page, const ContactList& contacts,
                                 const std::string& messageTemplate, std::string_view webClientUrl,
                                 const SendHooks& hooks = {});

// The value, or the object the page's call fails with.
template <class T> nlohmann::json pageAnswer(const Result<T>& r) {
  return r.error ? shell::failureObject(*r.error) : nlohmann::json(r.value);
}

// The code the page words: the failure's, or the value's own (a code, or an object with one).
template <class T> std::string codeOf(const Result<T>& r) {
  const nlohmann::json answer = pageAnswer(r);
  return answer.is_object() ? answer.value("code", "") : answer.get<std::string>();
}

// The way in for the functions above; nothing else uses it.
struct Access {
  static std::shared_ptr<App::State> state(App& app) { return app.state_; }
  static void usePage(CurrentSession& session, std::shared_ptr<browser::Page> page) {
    session.page_.store(std::move(page));
  }
};

} // namespace morvel::app::testing
