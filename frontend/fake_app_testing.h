#pragma once

// A stand-in for the bound App whose answers each page test chooses. Every call is recorded as
// one line ("Alert(text)", "Send(path|template)"), in the order the page made them.

#include "app/app.h"
#include "app/methods.h"
#include "core/result.h"
#include "shell/shell.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvel::frontend::testing {

// Holds a call on its worker until the test opens it, to look at the page mid-action. Declare
// gates before the FakeApp, which waits for the calls still passing one.
class Gate {
public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool waitArrived(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Opens the gate when the test body leaves, however it leaves, so no call stays held.
  auto openOnExit() {
    struct Opener {
      Gate* gate;
      ~Opener() { gate->open(); }
    };
    return Opener{this};
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

class FakeApp {
public:
  std::function<Result<std::string>()> selectCSVFile = [] { return Result<std::string>{}; };
  std::function<Result<int>(const std::string&)> loadContactsOnly = [](const std::string&) {
    return Result<int>{};
  };
  std::function<Result<std::string>()> loginWhatsApp = [] { return Result<std::string>{}; };
  std::function<bool()> isLoggedIn = [] { return true; };
  std::function<Result<nlohmann::json>(const std::string&, const std::string&)> send =
      [](const std::string&, const std::string&) { return Result<nlohmann::json>::ok(""); };
  std::function<bool(const std::string&)> confirm = [](const std::string&) { return true; };
  std::function<void()> openWebsite = [] {};
  std::function<Result<nlohmann::json>()> retryUnsent = [] {
    return Result<nlohmann::json>::ok("");
  };
  std::function<Result<std::string>()> exportResults = [] { return Result<std::string>{}; };
  std::function<void()> stopSending = [] {};
  std::function<Result<nlohmann::json>()> retryIncludingUncertain = [] {
    return Result<nlohmann::json>::ok("");
  };
  std::function<Result<nlohmann::json>()> resumeRun = [] { return Result<nlohmann::json>::ok(""); };
  std::function<Result<std::string>()> discardRun = [] {
    return Result<std::string>::ok("discarded");
  };
  std::function<Result<std::string>()> forgetLogin = [] {
    return Result<std::string>::ok("forgotten");
  };
  std::function<Result<std::string>(const std::string&)> saveSettings = [](const std::string&) {
    return Result<std::string>::ok("saved");
  };
  // Asked by the page at its start and after runs, not recorded: most tests have no use for them.
  std::function<nlohmann::json()> lastRun = [] { return nlohmann::json({{"run", nullptr}}); };
  std::function<nlohmann::json()> settings = [] {
    return nlohmann::json({{"pace", "fast"},
                           {"minSeconds", 0.8},
                           {"maxSeconds", 2.0},
                           {"dailyLimit", 0},
                           {"rememberLogin", false},
                           {"region", ""},
                           {"hours", {{"enabled", false}, {"fromMinute", 540}, {"toMinute", 1260}}},
                           {"rest", {{"afterMessages", 0}, {"minutes", 10}}},
                           {"waitAtLimit", false},
                           {"startAt", nullptr}});
  };
  std::function<nlohmann::json(const std::string&)> regions = [](const std::string& lang) {
    return nlohmann::json::array(
        {{{"code", "CN"}, {"callingCode", 86}, {"name", lang == "zh" ? "中国" : "China"}},
         {{"code", "US"}, {"callingCode", 1}, {"name", lang == "zh" ? "美国" : "United States"}}});
  };
  // Asked as the template changes and before a run starts, not recorded.
  std::function<Result<nlohmann::json>(const std::string&, int)> preview = [](const std::string&,
                                                                              int) {
    return Result<nlohmann::json>::fail(Error{"no_list", ""});
  };
  std::function<nlohmann::json()> importProblems = [] {
    return nlohmann::json({{"count", 0}, {"items", nlohmann::json::array()}, {"more", 0}});
  };

  static Result<nlohmann::json> answer(nlohmann::json value) {
    return Result<nlohmann::json>::ok(std::move(value));
  }
  static Result<nlohmann::json> refuse(std::string code, nlohmann::json data = nullptr) {
    return Result<nlohmann::json>::fail(Error{std::move(code), {}, std::move(data)});
  }

  FakeApp() = default;
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;
  // The shell does not wait for running calls when it quits; their workers still use this.
  ~FakeApp() {
    std::unique_lock lock(mutex_);
    idle_.wait_for(lock, std::chrono::seconds(10), [&] { return running_ == 0; });
  }

  // Answers may be changed between steps of a test, while no call is running. Any callable that
  // fits will do; `answer` and `refuse` make a method's value and refusal.
  template <class F, class G> void set(F FakeApp::*member, G value) {
    std::lock_guard lock(mutex_);
    this->*member = adapt(static_cast<F*>(nullptr), std::move(value));
  }

  std::vector<std::string> takeCalls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  // Waits until `count` calls have been recorded since the last takeCalls.
  bool waitCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }

  // Binds the real App's list (app/methods.def).
  void bind(shell::Bindings& b);

  // The shell context, kept by the start hook like the real App's, so tests can emit events.
  void startup(shell::Context* ctx) {
    std::lock_guard lock(mutex_);
    ctx_ = ctx;
  }
  void emit(const std::string& name, const nlohmann::json& data) {
    shell::Context* ctx;
    {
      std::lock_guard lock(mutex_);
      ctx = ctx_;
    }
    shell::emit(ctx, name, data);
  }

  // The dialog calls are recorded with the page's language: "SelectCSVFile(en)".
  Result<std::string> SelectCSVFile(std::string lang) {
    return run("SelectCSVFile(" + lang + ")", &FakeApp::selectCSVFile);
  }
  Result<int> LoadContactsOnly(std::string path) {
    return run("LoadContactsOnly(" + path + ")", &FakeApp::loadContactsOnly, path);
  }
  Result<std::string> LoginWhatsApp() { return run("LoginWhatsApp", &FakeApp::loginWhatsApp); }
  bool IsLoggedIn() { return run("IsLoggedIn", &FakeApp::isLoggedIn); }
  Result<nlohmann::json> Send(std::string path, std::string message) {
    return run("Send(" + path + "|" + message + ")", &FakeApp::send, path, message);
  }
  void Alert(std::string message, std::string lang) {
    record("Alert(" + message + "|" + lang + ")");
  }
  bool Confirm(std::string message, std::string lang) {
    return run("Confirm(" + message + "|" + lang + ")", &FakeApp::confirm, message);
  }
  void OpenWebsite() { run("OpenWebsite", &FakeApp::openWebsite); }
  Result<nlohmann::json> RetryUnsent() { return run("RetryUnsent", &FakeApp::retryUnsent); }
  Result<std::string> ExportResults(std::string lang) {
    return run("ExportResults(" + lang + ")", &FakeApp::exportResults);
  }
  void StopSending() { run("StopSending", &FakeApp::stopSending); }
  Result<nlohmann::json> RetryIncludingUncertain() {
    return run("RetryIncludingUncertain", &FakeApp::retryIncludingUncertain);
  }
  Result<nlohmann::json> ResumeRun() { return run("ResumeRun", &FakeApp::resumeRun); }
  Result<std::string> DiscardRun() { return run("DiscardRun", &FakeApp::discardRun); }
  Result<std::string> ForgetLogin() { return run("ForgetLogin", &FakeApp::forgetLogin); }
  Result<std::string> SaveSettings(std::string s) {
    return run("SaveSettings(" + s + ")", &FakeApp::saveSettings, s);
  }
  nlohmann::json LastRun() { return quietly(&FakeApp::lastRun); }
  nlohmann::json Settings() { return quietly(&FakeApp::settings); }
  nlohmann::json ImportProblems() { return quietly(&FakeApp::importProblems); }
  Result<nlohmann::json> Preview(std::string messageTemplate, int index) {
    std::function<Result<nlohmann::json>(const std::string&, int)> answer;
    {
      std::lock_guard lock(mutex_);
      answer = preview;
    }
    return answer(messageTemplate, index);
  }
  nlohmann::json Regions(std::string lang) {
    std::function<nlohmann::json(const std::string&)> answer;
    {
      std::lock_guard lock(mutex_);
      answer = regions;
    }
    return answer(lang);
  }

private:
  // A callable answering a plain value where the method answers Result<json> gives that value.
  template <class R, class... A, class G>
  static std::function<R(A...)> adapt(std::function<R(A...)>*, G g) {
    if constexpr (std::is_same_v<R, Result<nlohmann::json>> &&
                  !std::is_same_v<std::decay_t<std::invoke_result_t<G&, A...>>, R>)
      return [g = std::move(g)](A... a) mutable { return R::ok(nlohmann::json(g(a...))); };
    else
      return std::function<R(A...)>(std::move(g));
  }

  nlohmann::json quietly(std::function<nlohmann::json()> FakeApp::*member) {
    std::function<nlohmann::json()> answer;
    {
      std::lock_guard lock(mutex_);
      answer = this->*member;
    }
    return answer();
  }

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    idle_.notify_all();
  }

  template <class F, class... Args>
  typename F::result_type run(std::string call, F FakeApp::*member, Args&... args) {
    F answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      idle_.notify_all();
      answer = this->*member;
      ++running_;
    }
    struct Done {
      FakeApp* app;
      ~Done() {
        std::lock_guard lock(app->mutex_);
        --app->running_;
        app->idle_.notify_all();
      }
    } done{this};
    return answer(args...);
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  std::vector<std::string> calls_;
  shell::Context* ctx_ = nullptr;
};

template <class> struct ReturnOf;
template <class R, class Obj, class... Args> struct ReturnOf<R (Obj::*)(Args...)> {
  using type = R;
};

// A method the stand-in lacks, takes other parameters for or answers in another type than the
// App does not compile: the page tests meet only answers the program can give.
inline void FakeApp::bind(shell::Bindings& b) {
#define MORVEL_METHOD(name, parameters)                                                            \
  static_assert(app::parameterCount(&FakeApp::name) == (parameters),                               \
                "FakeApp::" #name " must take the parameters app/methods.def gives it");           \
  static_assert(std::is_same_v<ReturnOf<decltype(&FakeApp::name)>::type,                           \
                               ReturnOf<decltype(&App::name)>::type>,                              \
                "FakeApp::" #name " must answer in the type App::" #name " does");                 \
  b.bind(#name, this, &FakeApp::name);
#include "app/methods.def"
#undef MORVEL_METHOD
}

} // namespace morvel::frontend::testing
