// A run over a list as the page sees it: one at a time, reported contact by contact, stoppable,
// and remembered for Retry and Export.

#include "app/app.h"
#include "app/internal.h"
#include "app/state.h"
#include "shell/shell.h"

#include <ctime>
#include <numeric>

namespace morvel {

namespace {

// What every run starts with: the one-run-at-a-time flag, held until the run ends however it
// ends, and the logged-in session's page. `refusal` is the page's text when the run may not start.
class RunStart {
public:
  RunStart(std::atomic<bool>& running, const app::CurrentSession& session)
      : running_(running), claimed_(!running.exchange(true)) {
    if (!claimed_)
      refusal = "❌ 已有一次群发正在进行，请等待它结束后再开始";
    else if (!(page = session.page()))
      refusal = "❌ 请先扫码登录";
  }
  ~RunStart() {
    if (claimed_)
      running_.store(false);
  }
  RunStart(const RunStart&) = delete;
  RunStart& operator=(const RunStart&) = delete;

  std::shared_ptr<browser::Page> page;
  std::optional<std::string> refusal;

private:
  std::atomic<bool>& running_;
  const bool claimed_;
};

} // namespace

std::string App::Send(std::string path, std::string messageTemplate) {
  const auto state = state_;
  RunStart start(state->running, state->session);
  if (start.refusal)
    return *start.refusal;
  auto loaded = loadContacts(path);
  if (loaded.error)
    return "❌ 加载联系人失败: " + *loaded.error;

  std::vector<std::size_t> all(loaded.value.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  {
    std::lock_guard lock(state->lastMutex);
    app::RunRecord record{messageTemplate, {}};
    record.contacts.reserve(loaded.value.size());
    for (const auto c : loaded.value)
      record.contacts.push_back({c, app::Status::NotReached, {}, {}});
    state->last = std::move(record);
  }
  return runContacts(state, *start.page, all, messageTemplate);
}

std::string App::RetryUnsent() {
  const auto state = state_;
  RunStart start(state->running, state->session);
  if (start.refusal)
    return *start.refusal;
  std::vector<std::size_t> rest;
  std::string messageTemplate;
  {
    std::lock_guard lock(state->lastMutex);
    if (state->last) {
      messageTemplate = state->last->messageTemplate;
      for (std::size_t i = 0; i < state->last->contacts.size(); ++i)
        if (state->last->contacts[i].status != app::Status::Sent)
          rest.push_back(i);
    }
  }
  if (rest.empty())
    return "❌ 没有需要重发的联系人";
  return runContacts(state, *start.page, rest, messageTemplate);
}

void App::StopSending() {
  if (state_->running.load())
    state_->stop.store(true);
}

std::string App::runContacts(std::shared_ptr<State> state, const browser::Page& page,
                             const std::vector<std::size_t>& which,
                             const std::string& messageTemplate) {
  state->stop.store(false);
  ContactList contacts;
  {
    std::lock_guard lock(state->lastMutex);
    for (auto i : which) {
      const Contact& c = state->last->contacts[i].contact;
      contacts.add(c.Name, c.Phone);
    }
  }
  EventSink sink;
  {
    std::lock_guard lock(state->sinkMutex);
    sink = state->sink;
  }
  const auto emit = [&](const std::string& name, const nlohmann::json& data) {
    if (sink)
      sink(name, data);
    else
      shell::emit(state->ctx, name, data);
  };

  std::size_t sent = 0, notSent = 0;
  app::SendHooks hooks;
  hooks.stop = &state->stop;
  hooks.onContact = [&](std::size_t k, std::size_t total, ContactView c) {
    emit("run:contact", {{"index", k + 1}, {"total", total}, {"name", c.Name}, {"phone", c.Phone}});
  };
  hooks.onResult = [&](std::size_t k, std::size_t total, ContactView c,
                       const app::Outcome& outcome) {
    (outcome.sent() ? sent : notSent)++;
    {
      std::lock_guard lock(state->lastMutex);
      auto& slot = state->last->contacts[which[k]];
      slot.status = outcome.sent() ? app::Status::Sent : app::Status::NotSent;
      slot.outcome = outcome;
      slot.time = app::isoLocalTime(std::time(nullptr));
    }
    emit("run:result", {{"index", k + 1},
                        {"total", total},
                        {"name", c.Name},
                        {"phone", c.Phone},
                        {"status", outcome.sent() ? "sent" : "not_sent"},
                        {"reason", outcome.code},
                        {"detail", outcome.detail}});
  };

  const auto end = [&] {
    const std::size_t left = contacts.size() - sent - notSent;
    const bool stopped = state->stop.load();
    emit("run:end", {{"total", contacts.size()},
                     {"sent", sent},
                     {"notSent", notSent},
                     {"notReached", left},
                     {"stopped", stopped}});
    return std::pair{left, stopped};
  };

  std::vector<app::Unsent> unsent;
  try {
    unsent =
        app::sendMessages(page, contacts, messageTemplate, state->settings.webClientUrl, hooks);
  } catch (...) {
    // The call fails with the driver's text as before; the page still learns the run is over.
    end();
    throw;
  }
  const auto [left, stopped] = end();
  if (!stopped)
    return app::summarize(contacts.size(), unsent);
  std::string out = "⏹ 已停止：" + std::to_string(contacts.size()) + " 个联系人中已发送 " +
                    std::to_string(sent) + " 个，" + std::to_string(notSent) + " 个未发送成功，" +
                    std::to_string(left) + " 个未处理";
  for (const auto& u : unsent)
    out += "\n" + u.contact.Name + " (" + u.contact.Phone + "): " + app::reasonLine(u.outcome);
  return out;
}

Result<std::string> App::ExportResults() {
  // The dialog waits for the user; what it leads to uses the state, not the App.
  const auto state = state_;
  {
    std::lock_guard lock(state->lastMutex);
    if (!state->last)
      return Result<std::string>::fail("还没有可导出的发送结果");
  }
  shell::SaveDialogOptions options;
  options.title = "导出发送结果";
  options.defaultFilename = app::exportFileName(std::time(nullptr));
  options.filters = {{"CSV 文件", "*.csv"}};
  auto chosen = shell::showSaveFileDialog(state->ctx, options);
  if (chosen.error || chosen.value.empty())
    return chosen;
  std::string csv;
  {
    std::lock_guard lock(state->lastMutex);
    csv = app::resultsCsv(state->last->contacts); // never emptied once set
  }
  if (auto err = app::writeFileWhole(chosen.value, csv); !err.empty())
    return Result<std::string>::fail(err);
  return chosen;
}

std::string App::exportResultsTo(const std::string& path) {
  std::string csv;
  {
    std::lock_guard lock(state_->lastMutex);
    if (!state_->last)
      return "还没有可导出的发送结果";
    csv = app::resultsCsv(state_->last->contacts);
  }
  return app::writeFileWhole(path, csv);
}

} // namespace morvel
