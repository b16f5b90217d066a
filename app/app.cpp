#include "app/app.h"

#include "app/state.h"
#include "contacts/contacts.h"
#include "shell/shell.h"

namespace morvel {

App::App(AppSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

// The browser ends with the state: when the App is gone and no run holds it any more.
App::~App() = default;

// The shell runs every call only after this has returned, so ctx needs no lock.
void App::startup(shell::Context* context) {
  state_->ctx = context;
}

const AppSettings& App::settings() const {
  return state_->settings;
}

app::CurrentSession& App::session() {
  return state_->session;
}

void App::setEventSink(EventSink sink) {
  std::lock_guard lock(state_->sinkMutex);
  state_->sink = std::move(sink);
}

// Kept to the names of app/methods.h; a test checks the two agree.
void App::bind(shell::Bindings& b) {
  b.bind("Alert", this, &App::Alert);
  b.bind("Confirm", this, &App::Confirm);
  b.bind("ExportResults", this, &App::ExportResults);
  b.bind("IsLoggedIn", this, &App::IsLoggedIn);
  b.bind("LoadContactsOnly", this, &App::LoadContactsOnly);
  b.bind("LoginWhatsApp", this, &App::LoginWhatsApp);
  b.bind("OpenWebsite", this, &App::OpenWebsite);
  b.bind("RetryUnsent", this, &App::RetryUnsent);
  b.bind("SelectCSVFile", this, &App::SelectCSVFile);
  b.bind("Send", this, &App::Send);
  b.bind("StopSending", this, &App::StopSending);
}

Result<std::string> App::SelectCSVFile() {
  shell::OpenDialogOptions options;
  options.title = "选择联系人 CSV 文件";
  options.filters = {{"CSV 文件", "*.csv"}};
  return shell::showOpenFileDialog(state_->ctx, options);
}

Result<int> App::LoadContactsOnly(std::string path) {
  auto loaded = loadContacts(path);
  if (loaded.error)
    return Result<int>::fail(*loaded.error);
  return Result<int>::ok(static_cast<int>(loaded.value.size()));
}

void App::Alert(std::string message) {
  shell::MessageDialogOptions options;
  options.type = shell::DialogType::Info;
  options.title = "提示";
  options.message = std::move(message);
  shell::showMessageDialog(state_->ctx, options);
}

bool App::Confirm(std::string message) {
  shell::MessageDialogOptions options;
  options.type = shell::DialogType::Question;
  options.title = "确认操作";
  options.message = std::move(message);
  options.buttons = {"继续", "取消"};
  const auto answer = shell::showMessageDialog(state_->ctx, options);
  return !answer.error && answer.value == "继续";
}

void App::OpenWebsite() {
  shell::openInSystemBrowser(state_->ctx, state_->settings.websiteUrl);
}

} // namespace morvel
