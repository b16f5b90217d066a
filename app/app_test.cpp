/*
 * These tests cover the parts of the App that work without a browser: the text helpers behind a
 * run, the results file, and the calls the page makes. The helpers are checked with tables of
 * inputs and expected texts. The AppCalls tests build real App objects and feed them small files
 * written to a temporary folder. Some calls go straight to the App and some through
 * shell::Bindings, while pageAnswer and codeOf turn a Result into what the page would receive. No
 * test here gets as far as a started run, so Send, the retries and ResumeRun are checked by their
 * refusals alone.
 */
#include "app/app.h"
#include "app/app_testing.h"
#include "app/internal.h"
#include "app/methods.h"
#include "shell/bindings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::app {
namespace {

using namespace testing;

// Matching is exact and in one pass: other case, inner spaces or single braces leave the text as
// it is. In "{{na{{name}}me}}" the inner placeholder is found, and the "{{naQme}}" that results is
// not looked at again. Preview is looser about spaces, as its test with "{{ 订单号 }}" shows.
TEST(Template, ReplacesEveryPlaceholderLiterally) {
  struct Case {
    std::string tmpl, name, want;
  } cases[] = {
      {"你好 {{name}}!", "张三", "你好 张三!"},
      {"{{name}} and {{name}}", "A", "A and A"},
      {"{{Name}} {{ name }} {name}", "A", "{{Name}} {{ name }} {name}"},
      {"hi {{name}}.", "", "hi ."},
      {"{{name}}", "x{{name}}y", "x{{name}}y"}, // the inserted name is not searched again
      {"{{na{{name}}me}}", "Q", "{{naQme}}"},
      {"no placeholder", "A", "no placeholder"},
      {"a\\\"{{name}}\n", "O'Brien \"\\", "a\\\"O'Brien \"\\\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(applyTemplate(c.tmpl, c.name), c.want) << c.tmpl;
}

// Just the first plus goes, so "++86" keeps its second one as %2B. Everything that could end the
// phone parameter or start another is encoded, a percent sign included: "%20" in the file becomes
// "%2520" and is not taken for a space.
TEST(SendAddress, DropsOneLeadingPlusAndEncodesTheRest) {
  const std::string base = "https://web.example.com";
  struct Case {
    std::string phone, want;
  } cases[] = {
      {"+8613800138000", "8613800138000"},
      {"8613800138000", "8613800138000"},
      {"++86", "%2B86"},
      {"+", ""},
      {"", ""},
      {"+1 555-0100", "1%20555-0100"},
      {"(555) 0100", "%28555%29%200100"},
      {"1&text=hi#x", "1%26text%3Dhi%23x"},
      {"1?a=b%20", "1%3Fa%3Db%2520"},
      {"86 138", "86%20138"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sendAddress(base, c.phone), base + "/send?phone=" + c.want) << c.phone;
}

// The scheme is dropped and the port is kept. The selector is a substring match on href, so a link
// is found whatever precedes the host and whatever follows "/send".
TEST(ChatLink, MatchesTheWebClientHostFollowedBySend) {
  EXPECT_EQ(chatLinkSelector("https://web.whatsapp.com"), R"(a[href*="web.whatsapp.com/send"])");
  EXPECT_EQ(chatLinkSelector("http://127.0.0.1:8080"), R"(a[href*="127.0.0.1:8080/send"])");
}

// With no language given, reasonText answers in Chinese. Changing a text here also changes what
// reasonLine builds from it, which a later test checks with the codes spelled out.
TEST(Reasons, EveryCodeHasItsText) {
  struct Case {
    std::string_view code, text;
  } cases[] = {
      {kChatFailed, "加载聊天失败"},
      {kTypingFailed, "输入消息失败"},
      {kIncomplete, "消息未能完整输入，未发送"},
      {kStillInBox, "消息仍在输入框中，未能发出"},
      {kBoxMissing, "发送后找不到聊天输入框"},
      {kUnconfirmed, "无法确认是否发出"},
      {kBrowserLost, "浏览器已关闭或失去连接，请重新扫码登录"},
      {kDuplicate, "重复的联系人，已跳过"},
      {kEmptyMessage, "消息为空，未发送"},
      {kInvalidNumber, "不是有效的电话号码"},
      {kSpreadsheetNumber, "像是被表格软件改成了科学计数法，请把号码列设为文本后重新导出"},
      {kNotMobile, "不是手机号码"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reasonText(c.code), c.text);
}

// Bytes below 0x20 and the byte 0x7F become \x and two uppercase hex digits; UTF-8 text passes
// unchanged. Escape sequences therefore reach a terminal as plain text.
TEST(Output, ControlBytesAreWrittenAsHex) {
  EXPECT_EQ(escapeControls("张三 😀 (+86)"), "张三 😀 (+86)");
  EXPECT_EQ(escapeControls("a\nb\rc\td"), "a\\x0Ab\\x0Dc\\x09d");
  EXPECT_EQ(escapeControls("\x1b]0;title\x07\x1b]52;c;eA==\x07"),
            "\\x1B]0;title\\x07\\x1B]52;c;eA==\\x07");
  // The length is given because the text begins with a NUL, at which a plain C string would end.
  // The last byte, 0x20, is a space and the first value left as it is.
  EXPECT_EQ(escapeControls(std::string("\0\x1f\x7f\x20", 4)), "\\x00\\x1F\\x7F ");
}

// What the box must hold before Enter, by the typing rules.
TEST(ExpectedBox, FollowsTheLineRules) {
  // Each line that is not blank gives its text and the break after it; a blank line gives nothing.
  // So "ends\n\n \n" becomes "ends\n", and " \nb" becomes "b". Lines split at \n alone, which is
  // why the \r in "a\r\nb" stays, and spaces around real text are kept.
  struct Case {
    std::string message, want;
  } cases[] = {
      {"one line", "one line"},
      {"first\n\nlast", "first\nlast"},
      {"ends with a break\n", "ends with a break\n"},
      {"ends\n\n \n", "ends\n"},
      {"", ""},
      {"  \n \n", ""},
      {" \nb", "b"},
      {"  spaced  ", "  spaced  "},
      {"no\u00a0break", "no break"},
      // Blank to JavaScript's trim() too: no-break and ideographic spaces, BOM, line separator.
      {"a\n\u00a0\u3000\n\ufeff\u2028\u2003\nb", "a\nb"},
      {"a\r\nb", "a\r\nb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expectedBoxText(c.message), c.want) << c.message;
  EXPECT_FALSE(isBlankLine("\u200b")); // zero-width space is no white space to trim()
  // A byte that is not valid UTF-8 counts as text, so a line holding nothing else is not dropped
  // as blank.
  EXPECT_FALSE(isBlankLine("\xff"));
  EXPECT_FALSE(isBlankLine("\u0085")); // nor is NEL
}

// Every pause is drawn uniformly from its range: within it, centred, and reaching both ends.
TEST(Pause, DrawsSpreadUniformlyOverTheRange) {
  struct Case {
    PaceRange pace;
  } cases[] = {{{std::chrono::milliseconds(800), std::chrono::milliseconds(1999)}},
               {{std::chrono::seconds(15), std::chrono::seconds(45)}},
               {{std::chrono::milliseconds(500), std::chrono::milliseconds(500)}},
               {{std::chrono::milliseconds(2500), std::chrono::seconds(3600)}}};
  // The seed differs on every run, so the bounds below must hold for practically any seed, not for
  // one lucky sequence.
  std::mt19937 rng{std::random_device{}()};
  for (const auto& c : cases) {
    const double lo = double(c.pace.min.count()), hi = double(c.pace.max.count());
    // The extremes start at the opposite ends, so the first draw inside the range can already move
    // both.
    double sum = 0, least = hi, most = lo;
    constexpr int kDraws = 20000;
    for (int i = 0; i < kDraws; ++i) {
      const double d = double(drawPause(c.pace, rng).count());
      // An ASSERT ends the test at the first draw out of range, where an EXPECT could repeat the
      // failure thousands of times.
      ASSERT_GE(d, lo);
      ASSERT_LE(d, hi);
      sum += d;
      least = std::min(least, d);
      most = std::max(most, d);
    }
    const double width = hi - lo;
    // The mean of 20000 uniform draws strays by about 0.2% of the width, so 2% leaves roughly ten
    // standard deviations. For 800 to 1999 ms that is 1399.5 give or take about 24.5. The added
    // 0.5 keeps the tolerance above zero when both ends are equal.
    EXPECT_NEAR(sum / kDraws, (lo + hi) / 2, width * 0.02 + 0.5) << lo << ".." << hi;
    // The chance that no draw falls in the lowest hundredth of the range is 0.99 to the power
    // 20000, which is practically nil. For 500 to 500 both sides are 0 and the check still holds.
    EXPECT_LE(least - lo, width * 0.01) << lo << ".." << hi;
    EXPECT_LE(hi - most, width * 0.01) << lo << ".." << hi;
  }
}

// The folder is made before each test and removed after it, so no file carries over. Each App
// lives inside a test's body and is gone before TearDown deletes the folder its journal may lie
// in.
class AppCalls : public ::testing::Test {
protected:
  // One folder per process: tests run side by side and each removes its own.
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("app_calls_" + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  // Binary mode keeps the line ends as given, which the line-counting tests rely on.
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
};

TEST_F(AppCalls, LoadContactsOnlyCountsOrPassesTheLoaderError) {
  App app;
  EXPECT_EQ(app.LoadContactsOnly(write("a.csv", "a,1\nb,2\n")).value, 2);
  // An empty file is a list of no contacts, not a failure. A failed import also carries the value
  // 0, so the error alone tells the two apart.
  auto empty = app.LoadContactsOnly(write("e.csv", ""));
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.value, 0);
  auto missing = app.LoadContactsOnly((dir / "nope.csv").string());
  EXPECT_EQ(missing.value, 0);
  EXPECT_EQ(missing.error, (Error{"open_failed", "open " + (dir / "nope.csv").string() +
                                                     ": no such file or directory"}));
}

// Through the bindings, as the page calls it: the loader's texts reach the page as they are, the
// refusals the page words as their codes.
TEST_F(AppCalls, ThePageGetsTheLoadersTextOrTheCodeItWords) {
  App app;
  shell::Bindings bindings;
  app.bind(bindings);
  const auto big = write("big.csv", "");
  // The size is refused only above 1 << 30, so this is the smallest file turned away. The refusal
  // comes from the file's stamp, before any of its content is read.
  std::filesystem::resize_file(big, (std::uintmax_t(1) << 30) + 1); // sparse: no disk used
  const struct {
    std::string path;
    std::optional<std::string> detail; // the code is the loader's own
  } cases[] = {
      {write("ok.csv", "a,1\n"), std::nullopt},
      {write("bad.csv", "a,1\nb,2\nc\n"), "record on line 3: wrong number of fields"},
      {write("quote.csv", "a\"b,1\n"),
       "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {(dir / "nope.csv").string(),
       "open " + (dir / "nope.csv").string() + ": no such file or directory"},
      {big, ""},
  };
  for (const auto& c : cases) {
    // The arguments travel as the text of a JSON array, one element for each parameter.
    const auto reply = bindings.call("LoadContactsOnly", nlohmann::json::array({c.path}).dump());
    EXPECT_EQ(reply.error.has_value(), c.detail.has_value()) << c.path;
    if (reply.error && c.detail) {
      EXPECT_EQ(reply.error->detail, *c.detail) << c.path;
    }
    // This refusal is the App's own and has an empty detail, so its code is all the page has to
    // choose words by.
    if (reply.error && c.path == big) {
      EXPECT_EQ(reply.error->code, "file_too_large");
    }
    EXPECT_FALSE(reply.logged) << c.path;
  }
}

// The file does not exist on purpose: had Send read it first, the answer would be the loader's
// error and not no_session.
TEST_F(AppCalls, SendWithoutSessionAsksForLoginBeforeReadingTheFile) {
  App app;
  EXPECT_FALSE(app.IsLoggedIn());
  EXPECT_EQ(pageAnswer(app.Send((dir / "does-not-exist.csv").string(), "hi")),
            nlohmann::json({{"code", "no_session"}, {"detail", ""}}));
}

TEST_F(AppCalls, BindsExactlyTheListedMethods) {
  App app;
  shell::Bindings bindings;
  app.bind(bindings);
  std::vector<std::string> listed;
  for (const auto& m : kBoundMethods)
    listed.emplace_back(m.name);
  // The names are compared as whole lists, so a missing, an extra or a differently placed method
  // fails.
  EXPECT_EQ(bindings.names(), listed);
}

// The detail follows the reason after ": ", and with an empty detail the colon goes too. Without a
// language the line is Chinese.
TEST(Reasons, EveryCodeHasItsTextAndTheDetailFollows) {
  struct Case {
    Outcome outcome;
    std::string want;
  } cases[] = {
      {{"chat_failed", "context deadline exceeded"}, "加载聊天失败: context deadline exceeded"},
      {{"typing_failed", "eval js error: x"}, "输入消息失败: eval js error: x"},
      {{"incomplete", ""}, "消息未能完整输入，未发送"},
      {{"still_in_box", ""}, "消息仍在输入框中，未能发出"},
      {{"box_missing", ""}, "发送后找不到聊天输入框"},
      {{"unconfirmed", "target closed"}, "无法确认是否发出: target closed"},
      {{"browser_lost", ""}, "浏览器已关闭或失去连接，请重新扫码登录"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reasonLine(c.outcome), c.want) << c.outcome.code;
  // The export asked from the English page: English reasons, the detail as it came.
  EXPECT_EQ(reasonLine({"chat_failed", "target closed"}, "en"),
            "Could not load the chat: target closed");
  EXPECT_EQ(reasonLine({"sent_recently", ""}, "en"),
            "Same message already sent in the last 24 hours, skipped");
  EXPECT_EQ(reasonLine({"sent_recently", ""}, "zh"), "24 小时内已发送过相同的消息，已跳过");
}

TEST(ResultsFile, NamesAndTimesAreLocalWithTheirOffset) {
  // TZ belongs to the whole process, and tzset makes the C library read it again. It is unset
  // below so that later tests in this process do not run on Shanghai time.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const std::time_t t = 1797472109; // 2026-12-17T01:48:29Z
  // 01:48:29 UTC plus eight hours is 09:48:29. The file name uses the same local time, but without
  // colons or the offset.
  EXPECT_EQ(isoLocalTime(t), "2026-12-17T09:48:29+08:00");
  EXPECT_EQ(exportFileName(t), "morvel-results-20261217-094829.csv");
  unsetenv("TZ");
  tzset();
  // The machine's zone is unknown here, so only the shape is checked. The offset must be in digits
  // even for UTC; a "Z" would not match.
  EXPECT_TRUE(std::regex_match(isoLocalTime(t),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

// A spreadsheet must never run a cell as a formula; a number with its "+" stays a number.
TEST(ResultsFile, CellsThatAFormulaCouldStartWithGetAQuote) {
  // A leading =, @, tab or carriage return gets an apostrophe. After a leading plus or minus, the
  // cases with only digits and spaces stay as they are, while "+1 555-0100" is marked for its
  // hyphen. An equals sign further in, as in "张三=1", does no harm. The CSV quoting comes after the
  // apostrophe, so "\rx" ends up with both.
  const std::pair<std::string, std::string> cases[] = {
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"+1+2", "'+1+2"},
      {"-2+3", "'-2+3"},
      {"+1 555-0100", "'+1 555-0100"},
      {"+86 138 0013 8000", "+86 138 0013 8000"},
      {"-5", "-5"},
      {"张三=1", "张三=1"},
      {"", ""},
  };
  for (const auto& [cell, want] : cases) {
    std::string row;
    appendResultsRow(row, {cell, "", "", "sent", "", ""});
    EXPECT_EQ(row, want + ",,,sent,,\r\n") << cell;
  }
}

// The names hold what CSV or a later display could trip over: a comma, quotes, line breaks, markup
// and a right-to-left mark. They are written by the export's own functions and read back with the
// import's loader.
TEST_F(AppCalls, ResultsRoundTripThroughOurOwnLoader) {
  struct Row {
    std::string name, phone, normalized, status, reason, time;
  } rows[] = {
      {"Plain", "+8613800138000", "+8613800138000", "sent", "", "2026-12-17T09:48:29+08:00"},
      {"Comma, Jr", "1", "", "not_sent", "加载聊天失败: context deadline exceeded", "t"},
      {"Say \"hi\"", "2", "", "uncertain", "无法确认是否发出", "t"},
      {"two\nlines\nhere", "3", "", "not_reached", "", ""},
      {"<b>x</b>\u200f", "4", "", "not_reached", "", ""},
  };
  std::string csv = resultsCsvHeader();
  for (const auto& r : rows)
    appendResultsRow(csv, {r.name, r.phone, r.normalized, r.status, r.reason, r.time});
  // The file opens with a UTF-8 byte order mark, and its rows end in CRLF.
  ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBFname,phone,normalized,status,reason,time\r\n"));
  EXPECT_NE(csv.find("\"Comma, Jr\",1,,not_sent,加载聊天失败: context deadline exceeded,t\r\n"),
            std::string::npos);
  EXPECT_NE(csv.find("\"Say \"\"hi\"\"\",2,,uncertain,"), std::string::npos);

  const auto path = (dir / "out.csv").string();
  // writeFileWhole returns a value only when it failed, so an empty answer is success.
  ASSERT_FALSE(writeFileWhole(path, csv));
  auto loaded = loadContacts(path);
  ASSERT_FALSE(loaded.error) << *loaded.error;
  // The header is a row of its own to the loader; every contact comes back as it was.
  ASSERT_EQ(loaded.value.size(), std::size(rows) + 1);
  // The exact match also shows that the byte order mark does not stick to the first title.
  // loadContacts leaves a title row in the list; LoadContactsOnly separates it afterwards through
  // peopleOf.
  EXPECT_EQ(loaded.value[0].Name, "name");
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(loaded.value[i + 1].Name, rows[i].name);
    EXPECT_EQ(loaded.value[i + 1].Phone, rows[i].phone);
  }
}

// A file of names and numbers gets the mode the user's umask gives any new document.
TEST_F(AppCalls, AnExportFollowsTheUmaskAndNeverReplacesASymlink) {
  // A new file starts from 0666 less the mask: 0022 gives 0644 and 0077 gives 0600. The second
  // round replaces the first round's file, so it also shows that the old file's mode is not
  // carried over.
  const auto path = (dir / "out.csv").string();
  for (auto [mask, want] : {std::pair{0022u, 0644u}, std::pair{0077u, 0600u}}) {
    const auto old = ::umask(mask);
    ASSERT_FALSE(writeFileWhole(path, "x"));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 0777 takes away the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, want) << std::oct << mask;
  }
  // Writing through the link would change a file the user did not name, and replacing it would
  // lose the link. The call must refuse, leaving both the link and its target's text untouched.
  const auto target = write("target.txt", "keep me");
  const auto link = (dir / "link.csv").string();
  std::filesystem::create_symlink(target, link);
  const auto refused = writeFileWhole(link, "new");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, WriteFailure::Symlink);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_F(AppCalls, AFailedExportLeavesNoFileAndNamesTheProblem) {
  // The folder can be listed and entered but not written to, so creating any file in it fails.
  const auto locked = dir / "locked";
  std::filesystem::create_directories(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_exec);
  const auto path = (locked / "out.csv").string();
  // Permission bits do not hold root back, so a test run as root needs a place where creating a
  // file fails for everyone.
  if (geteuid() != 0) {
    const auto failed = writeFileWhole(path, "x");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->detail, "Permission denied");
  } else {
    // Root writes into read-only folders; no one writes into /proc.
    EXPECT_TRUE(writeFileWhole("/proc/morvel-out.csv", "x"));
    EXPECT_FALSE(std::filesystem::exists("/proc/morvel-out.csv"));
  }
  // The owner gets write access back so that TearDown can clear the folder even if a file was left
  // in it.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

TEST_F(AppCalls, ReplacingAFileKeepsNoTemporaryBeside) {
  const auto path = write("old.csv", "old contents");
  EXPECT_FALSE(writeFileWhole(path, "new"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  // A folder where the target name is a folder: the rename fails and the temporary goes.
  std::filesystem::create_directories(dir / "sub" / "taken");
  std::filesystem::create_directories(dir / "sub" / "taken" / "x");
  EXPECT_TRUE(writeFileWhole((dir / "sub" / "taken").string(), "y"));
  // The one entry must be "taken" itself; a temporary file left beside it would make two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "sub"), {}), 1);
}

// Without a login the retry and the resume are refused for the missing session before anything is
// said about a missing run. The export needs no login, so its refusal is that there are no
// results, and it creates no file.
TEST_F(AppCalls, StopAndRetryWithoutARunDoNothing) {
  App app;
  app.StopSending();
  app.StopSending();
  EXPECT_EQ(codeOf(app.RetryUnsent()), "no_session");
  EXPECT_EQ(codeOf(app.ResumeRun()), "no_session");
  EXPECT_EQ(exportResultsTo(app, (dir / "x.csv").string()).error, (Error{"nothing_to_export", ""}));
  EXPECT_FALSE(std::filesystem::exists(dir / "x.csv"));
  EXPECT_EQ(app.LastRun()["run"], nullptr);
}

// Numbers are checked at import; the page lists what a run will skip, by the file's lines.
TEST_F(AppCalls, AnImportListsTheNumbersARunWillSkipByLine) {
  App app;
  const auto path = write("list.csv", "Ann,+86 138-0000-0001\n"
                                      "\n"
                                      "\"Bo\nB\",8.6138E+12\n"
                                      "Cy,(+86) 138 0000 0001\n"
                                      "<b>Di</b>,+86 12\n"
                                      "Ed,0086 13800000005\n");
  // The count takes in every contact read, including the three a run will skip.
  ASSERT_EQ(app.LoadContactsOnly(path).value, 5);
  const auto problems = app.ImportProblems();
  EXPECT_EQ(problems["count"], 3);
  EXPECT_EQ(problems["more"], 0);
  EXPECT_EQ(problems["items"], nlohmann::json::parse(R"([
              {"line": 3, "name": "Bo\nB", "phone": "8.6138E+12", "reason": "spreadsheet"},
              {"line": 5, "name": "Cy", "phone": "(+86) 138 0000 0001", "reason": "duplicate",
               "duplicateLine": 1},
              {"line": 6, "name": "<b>Di</b>", "phone": "+86 12", "reason": "invalid"}])"));
  // A failed import leaves nothing behind.
  EXPECT_TRUE(app.LoadContactsOnly((dir / "gone.csv").string()).error);
  // LoadContactsOnly drops the old import before it looks at the new path, so the problems of the
  // earlier list must not show up here.
  EXPECT_EQ(app.ImportProblems()["count"], 0);
}

// A first row of titles is no contact: lines still count it, and the page learns the columns.
TEST_F(AppCalls, AnImportWithTitlesNamesItsColumnsAndThePreviewUsesThem) {
  App app;
  EXPECT_EQ(codeOf(app.Preview("{{name}}", 0)), "no_list");
  // "Company" and "company" count as one title, so the first column is used and the second is
  // reported as ignored. Titles come back exactly as written, spaces included, yet " Phone " is
  // still recognised as the phone column.
  const auto path = write("titled.csv", "Name, Phone ,Company,company,订单号\n"
                                        "Ann,+86 138 0000 0001,Acme,x,A-1\n"
                                        "Bo,+86 12,,y,A-2\n");
  ASSERT_EQ(app.LoadContactsOnly(path).value, 2);
  const auto problems = app.ImportProblems();
  // Bo is the second contact but the third record of the file, because the title row is counted as
  // a line.
  EXPECT_EQ(problems["items"][0]["line"], 3);
  EXPECT_EQ(problems["columns"], nlohmann::json::parse(R"({
              "titles": ["Name", " Phone ", "Company", "company", "订单号"],
              "ignored": ["company"], "fields": ["Company", "订单号"]})"));

  // Index 9 in a list of two is answered with the last contact, 1. "missing" counts over the whole
  // list, and Bo's empty Company makes it 1. "{{company}}" finds the first such column whatever
  // its case, giving "Acme" and not "x", while "{{订单}}", only the start of a title, is unknown.
  const struct {
    std::string tmpl;
    int index;
    nlohmann::json want; // the fields checked
  } cases[] = {
      {"{{name}}: {{ 订单号 }}",
       0,
       {{"code", "preview"},
        {"index", 0},
        {"total", 2},
        {"name", "Ann"},
        {"phone", "+86 138 0000 0001"},
        {"text", "Ann: A-1"},
        {"missing", 0}}},
      {"{{Company}}",
       9,
       {{"index", 1},
        {"text", ""},
        {"skip", "missing_field"},
        {"field", "Company"},
        {"missing", 1}}},
      {"{{company}}", 0, {{"code", "preview"}, {"text", "Acme"}}},
      {"{{订单}}", 0, {{"code", "unknown_field"}, {"field", "订单"}}},
      {std::string(10001, 'x'), 0, {{"code", "template_too_long"}}},
  };
  for (const auto& c : cases) {
    const auto got = pageAnswer(app.Preview(c.tmpl, c.index));
    // Only the keys named in the case are compared, so an answer may carry more fields without
    // failing.
    for (const auto& [key, value] : c.want.items())
      EXPECT_EQ(got[key], value) << c.tmpl.substr(0, 20) << " " << key;
  }
}

TEST_F(AppCalls, SettingsAreCheckedAndOutliveTheApp) {
  // The "state" folder does not exist yet. Opening the journal has to create it; otherwise the App
  // would fall back to memory and the settings would end with it.
  const auto journal = (dir / "state" / "journal.db").string();
  {
    // The inner block destroys this App before the second one opens the same journal, so what the
    // second reads can only have come from the file.
    App app({.journalPath = journal});
    const auto fresh = app.Settings();
    const auto defaults = nlohmann::json::parse(R"({"pace": "fast", "minSeconds": 0.8,
              "maxSeconds": 2.0, "dailyLimit": 0, "rememberLogin": false, "waitAtLimit": false,
              "startAt": null, "hours": {"enabled": false, "fromMinute": 540, "toMinute": 1260},
              "rest": {"afterMessages": 0, "minutes": 10}})");
    for (const auto& item : defaults.items())
      EXPECT_EQ(fresh[item.key()], item.value()) << item.key();
    // The refused settings come first and the single accepted one last. Keys may be left out, and
    // the code names the part at fault: equal hours leave no sending time, and a rest after 5
    // messages needs more than 0 minutes.
    struct Case {
      std::string settings, code;
    } cases[] = {
        {R"({"pace": "custom", "minSeconds": 10, "maxSeconds": 5})", "pace_order"},
        {R"({"pace": "custom", "minSeconds": 0.1, "maxSeconds": 5})", "pace_range"},
        {R"({"pace": "custom", "minSeconds": 1, "maxSeconds": 1e9})", "pace_range"},
        {R"({"minSeconds": "ten"})", "pace_range"},
        {R"({"dailyLimit": -1})", "limit_invalid"},
        {R"({"dailyLimit": 2.5})", "limit_invalid"},
        {R"({"pace": "ludicrous"})", "settings_invalid"},
        {"not json", "settings_invalid"},
        {R"({"region": "XX"})", "region_invalid"},
        {R"({"hours": {"enabled": true, "fromMinute": 600, "toMinute": 600}})", "hours_equal"},
        {R"({"rest": {"afterMessages": 5, "minutes": 0}})", "rest_invalid"},
        {R"({"rest": {"afterMessages": 10001, "minutes": 5}})", "rest_invalid"},
        {R"({"pace": "custom", "minSeconds": 30, "maxSeconds": 60, "dailyLimit": 100,
             "rememberLogin": true, "region": "CN", "waitAtLimit": true})",
         "saved"},
    };
    for (const auto& c : cases)
      EXPECT_EQ(codeOf(app.SaveSettings(c.settings)), c.code) << c.settings;
  }
  App again({.journalPath = journal});
  const auto kept = again.Settings();
  // The numbers were saved as 30 and 60 and are compared with 30.0 and 60.0; nlohmann::json treats
  // an integer and a float of the same value as equal.
  const auto saved = nlohmann::json::parse(R"({"pace": "custom", "minSeconds": 30.0,
            "maxSeconds": 60.0, "dailyLimit": 100, "rememberLogin": true, "region": "CN",
            "waitAtLimit": true})");
  for (const auto& item : saved.items())
    EXPECT_EQ(kept[item.key()], item.value()) << item.key();
}

// A journal that cannot be used never stops the program: it runs in memory, says why, and sends
// nothing.
TEST_F(AppCalls, AJournalThatIsNotADatabaseIsReportedAndLeftAlone) {
  // The text is no database, so opening it fails and the constructor switches to a journal in
  // memory, keeping the reason for LastRun to report.
  const auto path = write("journal.db", "this is no database, it is a shopping list");
  App app({.journalPath = path});
  const auto last = app.LastRun();
  ASSERT_TRUE(last.contains("journal"));
  EXPECT_EQ(last["journal"]["code"], "journal_unavailable");
  EXPECT_EQ(last["journal"]["path"], path);
  // Without its record a run could send twice after a crash: none starts.
  for (const auto& answer :
       {pageAnswer(app.Send(path, "hi {{name}}")), pageAnswer(app.ResumeRun()),
        pageAnswer(app.RetryUnsent()), pageAnswer(app.RetryIncludingUncertain())}) {
    // This App has no login either, so getting no_journal shows that the journal is checked before
    // the session.
    EXPECT_EQ(answer["code"], "no_journal");
    EXPECT_EQ(answer["path"], path);
    EXPECT_EQ(answer["reason"], "damaged");
  }
  // Settings are still accepted, but they go to the journal in memory. The file must keep its text
  // to the byte, as it may be something the user needs.
  EXPECT_EQ(codeOf(app.SaveSettings(R"({"dailyLimit": 3})")), "saved");
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "this is no database, it is a shopping list");
}

} // namespace
} // namespace morvel::app
