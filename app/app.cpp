#include "app/app.h"

#include "app/methods.h"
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

// Everything app/methods.def lists, each member checked against its line.
void App::bind(shell::Bindings& b) {
#define MORVEL_METHOD(name, parameters)                                                            \
  static_assert(app::parameterCount(&App::name) == (parameters),                                   \
                "App::" #name " must take the parameters app/methods.def gives it");               \
  b.bind(#name, this, &App::name);
#include "app/methods.def"
#undef MORVEL_METHOD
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
