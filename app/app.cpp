#include "app/app.h"

#include "app/internal.h"
#include "app/methods.h"
#include "app/state.h"
#include "app/words.h"
#include "contacts/contacts.h"
#include "core/posix.h"
#include "shell/shell.h"

#include <algorithm>
#include <future>
#include <random>
#include <stdexcept>

namespace morvel {

namespace {

constexpr std::size_t kListedProblems = 200;
constexpr off_t kLargestList = off_t(1) << 30;

// A spreadsheet's own size limit is not the list's: the page words the two apart.
Error importFailure(Error error) {
  if (error.code == "file_too_large")
    error.code = "sheet_file_too_large";
  return error;
}

} // namespace

// A journal that cannot be used on disk never stops a run: it then lives in memory, and the page
// learns why once.
App::App(AppSettings settings) : state_(std::make_shared<State>(std::move(settings))) {
  auto& s = *state_;
  if (s.settings.journalPath.empty()) {
    s.journal = journal::Journal::inMemory();
    return;
  }
  // Contacts on record from before the journal kept numbers in E.164 get theirs, read as the
  // file's rule read them then: as international.
  journal::OpenOptions options;
  options.normalize = [](std::string_view phone) {
    const auto checked = phones::checkNumber(phone);
    return checked.ok() ? phones::digits(checked) : std::string();
  };
  auto opened = journal::Journal::open(s.settings.journalPath, s.now(), options);
  if (opened) {
    s.journal = std::move(opened.value);
    return;
  }
  s.journal = journal::Journal::inMemory();
  s.journalTrouble = {{"code", "journal_unavailable"},
                      {"kind", opened.error->code},
                      {"path", s.settings.journalPath},
                      {"detail", opened.error->detail}};
}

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

std::uint64_t app::numbersHash(const ContactList& list) {
  // FNV-1a, each number followed by a byte no text of the list can hold at that place.
  std::uint64_t h = 14695981039346656037ull;
  const auto mix = [&h](unsigned char c) { h = (h ^ c) * 1099511628211ull; };
  for (const ContactView c : list) {
    for (unsigned char ch : c.Phone)
      mix(ch);
    mix(0xFF);
  }
  return h;
}

std::uint64_t app::newSeed() {
  std::random_device device;
  return (std::uint64_t(device()) << 32) ^ device();
}

void app::emit(App::State& state, Event event, const nlohmann::json& data) {
  struct Line {
    std::string_view name, fields;
  };
  static constexpr Line kEvents[] = {
#define MORVEL_EVENT(name, wire, fields) {wire, fields},
#include "app/events.def"
#undef MORVEL_EVENT
  };
  const Line& line = kEvents[static_cast<std::size_t>(event)];
  for (const auto& [key, value] : data.items()) {
    const auto at = line.fields.find(key);
    const bool word =
        at != std::string_view::npos && (at == 0 || line.fields[at - 1] == ' ') &&
        (at + key.size() == line.fields.size() || line.fields[at + key.size()] == ' ');
    if (!word)
      throw std::logic_error(std::string(line.name) + " carries " + key +
                             ", which app/events.def does not name");
  }
  const std::string name(line.name);
  app::EventSink sink;
  {
    std::lock_guard lock(state.sinkMutex);
    sink = state.sink;
  }
  if (sink)
    sink(name, data);
  else
    shell::emit(state.ctx, name, data);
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

Result<std::string> App::SelectCSVFile(std::string lang) {
  const auto& words = app::dialogWords(lang);
  shell::OpenDialogOptions options;
  options.title = words.openTitle;
  options.filters = {{std::string(words.contactLists), "*.csv;*.xlsx;*.ods"}};
  return shell::showOpenFileDialog(state_->ctx, options);
}

// Besides the count, keeps what a run needs to know of this import: the file's size and time, and
// every number's check, done here once and off the page's thread.
Result<int> App::LoadContactsOnly(std::string path) {
  const auto state = state_;
  {
    // A failed import leaves no list behind: the page then holds none either.
    std::lock_guard lock(state->importMutex);
    state->import.reset();
  }
  const auto stamp = posix::fileStamp(path);
  if (stamp && stamp->regular && stamp->size > kLargestList)
    return Result<int>::fail({"file_too_large", ""});
  auto loaded = loadContacts(path);
  if (loaded.error)
    return Result<int>::fail(importFailure(std::move(*loaded.error)));
  auto people = std::make_shared<const app::People>(app::peopleOf(std::move(loaded.value)));
  const ContactList& list = people->list;

  const std::string region = app::regionSetting(*state);
  std::atomic<std::size_t> done{0};
  auto checking =
      std::async(std::launch::async, [&] { return phones::checkList(list, region, &done); });
  while (checking.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready)
    app::emit(*state, app::Event::ImportProgress, {{"done", done.load()}, {"total", list.size()}});
  app::Import import{path,
                     stamp ? stamp->size : 0,
                     stamp ? stamp->mtimeNs : 0,
                     std::make_shared<const std::vector<phones::Checked>>(checking.get()),
                     app::numbersHash(list),
                     region,
                     nlohmann::json::object(),
                     people,
                     app::newSeed()};
  const auto& checks = *import.checks;

  std::vector<std::size_t> bad;
  for (std::size_t i = 0; i < checks.size(); ++i)
    if (!checks[i].ok())
      bad.push_back(i);
  // The listed records' lines, and the lines of the first numbers the duplicates among them repeat.
  const auto listed = std::min(bad.size(), kListedProblems);
  std::vector<std::size_t> wanted(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(listed));
  for (std::size_t k = 0; k < listed; ++k)
    if (checks[bad[k]].problem == phones::Problem::Duplicate)
      wanted.push_back(checks[bad[k]].duplicateOf);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  auto items = nlohmann::json::array();
  for (std::size_t k = 0; k < listed; ++k) {
    const auto i = bad[k];
    items.push_back({{"line", nullptr},
                     {"name", list[i].Name},
                     {"phone", list[i].Phone},
                     {"reason", phones::code(checks[i].problem)}});
    if (checks[i].problem == phones::Problem::Ambiguous) {
      items[k]["a"] = "+" + std::to_string(checks[i].e164);
      items[k]["b"] = "+" + std::to_string(checks[i].other);
    }
  }
  const std::size_t count = list.size();
  std::vector<std::size_t> lines;
  if (!wanted.empty()) {
    // Lines are counted on the file's own bytes; the list keeps only the fields. A title row is
    // the file's first record, and a spreadsheet has no lines to count.
    auto bytes = posix::readFile(path);
    if (bytes && !bytes.value.starts_with(std::string_view("PK\x03\x04", 4))) {
      std::vector<std::size_t> records(wanted);
      if (people->found.titled)
        for (auto& r : records)
          ++r;
      lines = phones::recordLines(bytes.value, records);
    }
  }
  const auto lineOf = [&](std::size_t i) -> nlohmann::json {
    auto at = std::lower_bound(wanted.begin(), wanted.end(), i);
    if (at == wanted.end() || *at != i || lines.size() != wanted.size())
      return nullptr;
    return lines[static_cast<std::size_t>(at - wanted.begin())];
  };
  for (std::size_t k = 0; k < listed; ++k) {
    const auto& c = checks[bad[k]];
    items[k]["line"] = lineOf(bad[k]);
    if (c.problem == phones::Problem::Duplicate)
      items[k]["duplicateLine"] = lineOf(c.duplicateOf);
  }
  import.problems = {{"count", bad.size()},
                     {"items", std::move(items)},
                     { "more",
                       bad.size() > kListedProblems ? bad.size() - kListedProblems : 0 }};
  // What the first row said: the titles, those used twice, and the fields a template may use.
  if (people->found.titled)
    import.problems["columns"] = {{"titles", people->found.titles},
                                  {"ignored", people->found.ignoredTitles},
                                  { "fields",
                                    app::fieldTitles(people->found) }};
  {
    std::lock_guard lock(state->importMutex);
    state->import = std::move(import);
  }
  return Result<int>::ok(static_cast<int>(count));
}

nlohmann::json App::ImportProblems() {
  std::lock_guard lock(state_->importMutex);
  if (!state_->import)
    return {{"count", 0}, {"items", nlohmann::json::array()}, {"more", 0}};
  return state_->import->problems;
}

void App::Alert(std::string message, std::string lang) {
  shell::MessageDialogOptions options;
  options.type = shell::DialogType::Info;
  options.title = app::dialogWords(lang).notice;
  options.message = std::move(message);
  shell::showMessageDialog(state_->ctx, options);
}

bool App::Confirm(std::string message, std::string lang) {
  const auto& words = app::dialogWords(lang);
  shell::MessageDialogOptions options;
  options.type = shell::DialogType::Question;
  options.title = words.confirm;
  options.message = std::move(message);
  options.buttons = {std::string(words.proceed), std::string(words.cancel)};
  const auto answer = shell::showMessageDialog(state_->ctx, options);
  return !answer.error && answer.value == 0;
}

void App::OpenWebsite() {
  shell::openInSystemBrowser(state_->ctx, state_->settings.websiteUrl);
}

} // namespace morvel
