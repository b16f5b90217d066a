/*
 * Reaches past the App's public calls: the page and the event sink are replaced through Access,
 * and the export runs on the App's own journal. Typing and the send loop need no App, only a page
 * from the caller. The loop's wrapper puts its own result hook before the caller's to gather the
 * unsent.
 */
#include "app/app_testing.h"

#include "app/session.h"
#include "app/state.h"

namespace morvel::app::testing {

void usePage(App& app, std::shared_ptr<browser::Page> page) {
  Access::usePage(app.session(), std::move(page));
}

void setEventSink(App& app, EventSink sink) {
  const auto state = Access::state(app);
  std::lock_guard lock(state->sinkMutex);
  state->sink = std::move(sink);
}

Result<std::string> exportResultsTo(App& app, const std::string& path, const std::string& lang) {
  return writeExport(*Access::state(app)->journal, path, lang);
}

std::string inputText(browser::Page& page, const std::string& message) {
  try {
    typeMessage(page, message);
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<Unsent> sendMessages(browser::Page page, const ContactList& contacts,
                                 const std::string& messageTemplate, std::string_view webClientUrl,
                                 const SendHooks& hooks) {
  std::vector<Unsent> unsent;
  SendHooks collecting = hooks;
  // Replaces the copied onResult, so the caller's hook has to be called from here or it would go
  // silent.
  collecting.onResult = [&](std::size_t index, std::size_t total, const WorkItem& item,
                            const Outcome& outcome) {
    if (!outcome.sent())
      unsent.push_back({Contact{std::string(item.name), std::string(item.phone)}, outcome});
    if (hooks.onResult)
      hooks.onResult(index, total, item, outcome);
  };
  const auto tally = sendItems(
      page, contacts.size(),
      [&](std::size_t i) {
        const ContactView c = contacts[i];
        return WorkItem{
            c.Name, c.Phone, std::string(c.Phone), applyTemplate(messageTemplate, c.Name), {}, {}};
      },
      webClientUrl, collecting);
  // Contacts the lost browser left unreached are added here: with five contacts and reached at 2,
  // indexes 2 to 4 follow. Other early ends leave theirs out.
  for (std::size_t i = tally.reached; tally.end == RunEnd::BrowserLost && i < contacts.size(); ++i)
    unsent.push_back({contacts[i], {std::string(kBrowserLost), {}, false}});
  return unsent;
}

} // namespace morvel::app::testing
