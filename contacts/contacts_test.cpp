/*
 * Checks the contact list from three sides: parsing text in memory, building a list by adding
 * rows, and loading files from disk. The parsing tables pair an input with its contacts or its
 * exact error, and small helpers compose that error from line and column numbers. Those tables
 * also run through the 64-bit index layout, which must give the same result. For generated inputs
 * a separate slow reader supplies the expected answer. The disk tests share a fixture that gives
 * each of them a fresh directory.
 */
#include "contacts/contacts.h"
#include "contacts/contacts_testing.h"
#include "contacts/slow_reader_testing.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <random>
#include <unistd.h>

namespace morvel {

// Readable failures: names and numbers shown as strings, bytes escaped.
void PrintTo(const Contact& c, std::ostream* os) {
  *os << "{" << testing::PrintToString(c.Name) << ", " << testing::PrintToString(c.Phone) << "}";
}

namespace {

namespace fs = std::filesystem;
using List = std::vector<Contact>;

// A quoting fault's code and the words its text ends with.
const Error kBare{"bare_quote", "bare \" in non-quoted-field"};
// One code serves both a stray byte after a closing quote and a quote still open at the end of the
// input; only the position differs.
const Error kQuote{"quote", "extraneous or missing \" in quoted-field"};

// For a fault on the line where its record starts. Columns count from 1, so the bare quote in ab"c
// is at column 3.
Error at(int line, int column, const Error& what) {
  return {what.code, "parse error on line " + std::to_string(line) + ", column " +
                         std::to_string(column) + ": " + what.detail};
}

Error within(int record, int line, int column, const Error& what) {
  auto e = at(line, column, what);
  e.detail = "record on line " + std::to_string(record) + "; " + e.detail;
  return e;
}

// The line is the one the record starts on, even when a quoted field carries the record further
// down, and no column is given.
Error fieldCount(int line) {
  return {"wrong_field_count",
          "record on line " + std::to_string(line) + ": wrong number of fields"};
}

// The error, or a marker that fails any comparison with one.
Error errorOf(const Result<ContactList>& r) {
  return r.error.value_or(Error{"<no error>", ""});
}

// When an error is set the contacts are not looked at, because a failed parse has to return an
// empty list.
struct Case {
  const char* what;
  std::string input;
  List contacts;
  std::optional<Error> error;
};

// Parses the input in both index layouts, requires them to agree, and then holds the ordinary
// result against the case.
void expectParses(const Case& c) {
  SCOPED_TRACE(c.what);
  auto got = parseContacts(c.input);
  // The layout of lists past 4 GiB holds the same contacts.
  auto wide = ContactListTesting::parseWide(c.input);
  // Any list with rows must really have taken the 64-bit layout, or the comparison below would
  // test one layout against itself. An empty list is let off.
  EXPECT_TRUE(ContactListTesting::wide(wide.value) || wide.value.empty());
  EXPECT_EQ(wide.error, got.error);
  EXPECT_TRUE(wide.value == got.value);
  if (!c.error) {
    EXPECT_FALSE(got.error) << *got.error;
    EXPECT_EQ(reference::contactsOf(got.value), c.contacts);
    return;
  }
  EXPECT_EQ(got.error, c.error);
  EXPECT_TRUE(got.value.empty()) << "a failed load must not hand out part of a list";
}

// A CR is part of a line end only before an LF or as the last byte of the input, so "a,1\r\r"
// keeps one CR in the number. Inside quotes a CRLF is read as a plain LF. Rows of a single field
// make no contact, yet a file made only of them is no error.
TEST(ParseContacts, Records) {
  const Case cases[] = {
      {"empty file", "", {}, {}},
      {"empty lines only", "\n\r\n\n", {}, {}},
      {"titles row is a contact", "Name,Phone\n", {{"Name", "Phone"}}, {}},
      {"last line needs no line end", "a,1\nb,2", {{"a", "1"}, {"b", "2"}}, {}},
      {"one field per line", "alice\nbob\n", {}, {}},
      {"lines of spaces in a one-field file", "  \nbob\n", {}, {}},
      {"third field ignored", "a,1,x\nb,2,y\n", {{"a", "1"}, {"b", "2"}}, {}},
      {"only a comma", ",\n", {{"", ""}}, {}},
      {"spaces stay", " a , +1 \n", {{" a ", " +1 "}}, {}},
      {"quoted comma and doubled quotes",
       "\"Doe, John\",1\n\"say \"\"hi\"\"\",2\n\"\"\"\",3\n",
       {{"Doe, John", "1"}, {"say \"hi\"", "2"}, {"\"", "3"}},
       {}},
      {"quoted empty", "a,\"\"\n", {{"a", ""}}, {}},
      {"name over two lines", "\"a\nb\",1\nc,2\n", {{"a\nb", "1"}, {"c", "2"}}, {}},
      {"CRLF file, name over two lines",
       "\"a\r\nb\",1\r\nc,2\r\n",
       {{"a\nb", "1"}, {"c", "2"}},
       {}},
      {"empty lines between rows", "\n\na,1\n\n\nb,2\n\n", {{"a", "1"}, {"b", "2"}}, {}},
      {"CR at end of file dropped", "a,1\r", {{"a", "1"}}, {}},
      {"quoted field then CR at end of file", "a,\"1\"\r", {{"a", "1"}}, {}},
      {"lone CR line at end of file", "a,1\n\r", {{"a", "1"}}, {}},
      {"only the last of two CRs dropped", "a,1\r\r", {{"a", "1\r"}}, {}},
      {"CR elsewhere is data", "a\rb,1\r\r\n\"c\rd\",2\n", {{"a\rb", "1\r"}, {"c\rd", "2"}}, {}},
      {"CR-only line ends make one line", "a,1\rb,2\rc,3\r", {{"a", "1\rb"}}, {}},
      {"hash is data", "#a,1\n", {{"#a", "1"}}, {}},
      {"duplicates kept in order", "b,2\na,1\nb,2\n", {{"b", "2"}, {"a", "1"}, {"b", "2"}}, {}},
      {"bytes pass through",
       std::string("\xE5\xBC\xA0\0\xFF,+86\n", 9),
       {{std::string("\xE5\xBC\xA0\0\xFF", 5), "+86"}},
       {}},
      {"byte-order mark dropped",
       "\xEF\xBB\xBF"
       "a,1\n",
       {{"a", "1"}},
       {}},
      {"byte-order mark before a quoted name", "\xEF\xBB\xBF\"a\",1\n", {{"a", "1"}}, {}},
      {"byte-order mark only at the start", "a,\xEF\xBB\xBF\n", {{"a", "\xEF\xBB\xBF"}}, {}},
  };
  for (const Case& c : cases)
    expectParses(c);
}

// For a stray byte the column is that of the closing quote: 4 in "ab"c. For a quote left open it
// is one past the last byte: a,"bc has five bytes and gives 6. A line end inside the quotes adds
// one column whether it is LF or CRLF, so both give 7 there.
TEST(ParseContacts, Errors) {
  // The first record sets the number of fields that later ones must have. A quoting fault is
  // reported ahead of a wrong count in the same record, but a fault in an earlier record comes
  // first.
  const Case cases[] = {
      {"trailing comma", "a,1\nb,2,\n", {}, fieldCount(2)},
      {"empty lines count", "a,1\n\n\r\nb,2,3\n", {}, fieldCount(4)},
      {"line of spaces", "a,1\n   \nb,2\n", {}, fieldCount(2)},
      {"fewer fields", "a,1,x\nb,2\n", {}, fieldCount(2)},
      {"count names the record's first line", "a,1\n\"x\ny\",2,3\n", {}, fieldCount(2)},
      {"bare quote", "a,1\nab\"c,2\n", {}, at(2, 3, kBare)},
      {"space before quote", "a, \"1\"\n", {}, at(1, 4, kBare)},
      {"bare quote after CRLF lines", "\r\na,1\r\nb\",2\r\n", {}, at(3, 2, kBare)},
      {"quote error beats field count", "a,b\nc,d,e\"f\n", {}, at(2, 6, kBare)},
      {"stray byte after quote", "\"ab\"c,1\n", {}, at(1, 4, kQuote)},
      {"CR after quote that is not a line end", "a,\"b\"\rx\n", {}, at(1, 5, kQuote)},
      {"CR CR LF after quote", "a,\"b\"\r\r\n", {}, at(1, 5, kQuote)},
      {"byte-order mark not counted", "\xEF\xBB\xBF\"a\"x,1\n", {}, at(1, 3, kQuote)},
      {"open at end", "a,\"bc", {}, at(1, 6, kQuote)},
      {"open at end after LF", "a,\"bc\n", {}, at(1, 7, kQuote)},
      {"open at end after CRLF", "a,\"bc\r\n", {}, at(1, 7, kQuote)},
      {"open at end, CR dropped", "a,\"bc\r", {}, at(1, 6, kQuote)},
      {"open at end, doubled quote last", "a,\"b\"\"", {}, at(1, 7, kQuote)},
      {"open, then a lone CR line", "a,\"b\n\r", {}, at(1, 6, kQuote)},
      {"open over lines", "a,\"b\nc", {}, within(1, 2, 2, kQuote)},
      {"open over CRLF lines", "a,b\r\n\"d\r\n\r\n,e\r\n", {}, within(2, 4, 4, kQuote)},
      {"open over empty line", "a,b\n\"d\n\n,e", {}, within(2, 4, 3, kQuote)},
      {"stray byte on a later line", "a,\"b\nc\"d,e\n", {}, within(1, 2, 2, kQuote)},
      {"bare quote on a later line", "\"a\nb\",c\"d\n", {}, within(1, 2, 5, kBare)},
      {"first error wins", "a,1\nb\"\nc,2,3\n", {}, at(2, 2, kBare)},
  };
  for (const Case& c : cases)
    expectParses(c);
}

// Every field is kept in file order, beside the contact made of the first two.
TEST(ParseContacts, KeepsEveryColumn) {
  using Rows = std::vector<std::vector<std::string>>;
  const struct {
    const char* what;
    std::string input;
    // Never below two: an empty file and a file with one field per line both report 2.
    std::size_t columns;
    Rows rows;
  } cases[] = {
      {"two columns", "a,1\nb,2\n", 2, {{"a", "1"}, {"b", "2"}}},
      {"titles and four columns",
       "姓名,手机号,公司,订单号\r\n张三,+86138,\"Acme, Inc\",\"A\"\"1\"\r\n\n李四,+86139,,\r\n",
       4,
       {{"姓名", "手机号", "公司", "订单号"},
        {"张三", "+86138", "Acme, Inc", "A\"1"},
        {"李四", "+86139", "", ""}}},
      {"a last field over two lines", "a,1,\"x\ny\"\n", 3, {{"a", "1", "x\ny"}}},
      {"one field per line", "a\nb\n", 2, {}},
      {"empty file", "", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The braces keep both results in an array that lives until the loop ends, so views into them
    // stay valid in the body.
    for (const auto& got : {parseContacts(c.input), ContactListTesting::parseWide(c.input)}) {
      ASSERT_FALSE(got.error) << *got.error;
      EXPECT_EQ(got.value.columns(), c.columns);
      EXPECT_EQ(reference::rowsOf(got.value), c.rows);
      // Name and Phone must be the same bytes as the first two columns of the row.
      for (std::size_t i = 0; i < got.value.size(); ++i) {
        EXPECT_EQ(got.value[i].Name, c.rows[i][0]);
        EXPECT_EQ(got.value[i].Phone, c.rows[i][1]);
        EXPECT_EQ(got.value.field(i, c.columns), "") << "past the last column";
      }
    }
  }
}

// Rows added to a list of many columns: short rows padded, the two-field add too, through a copy
// and the change to 64-bit offsets.
TEST(ContactList, AddedRowsKeepTheirColumns) {
  ContactList list(4);
  EXPECT_EQ(list.columns(), 4u);
  // Fewer than two columns are raised to two, since a contact needs a name and a number.
  EXPECT_EQ(ContactList(0).columns(), 2u);
  const std::string_view full[] = {"Ann", "+1", "Acme", "A-1"};
  const std::string_view shorter[] = {"Bo", "+2", "x"};
  // Less than what follows: four rows with 27 field bytes are added, so the adds go past the room
  // asked for.
  list.reserve(3, 20);
  list.add(full);
  list.add(shorter);
  list.add("Cy", "+3");
  // The add may move the buffer these views point into, and the new row must still come out as
  // Acme and Bo.
  const std::string_view self[] = {list.field(0, 2), list.field(1, 0)};
  list.add(self); // fields viewed from the list itself
  using Rows = std::vector<std::vector<std::string>>;
  const Rows want = {{"Ann", "+1", "Acme", "A-1"},
                     {"Bo", "+2", "x", ""},
                     {"Cy", "+3", "", ""},
                     {"Acme", "Bo", "", ""}};
  EXPECT_EQ(reference::rowsOf(list), want);
  const ContactList copy = list;
  EXPECT_TRUE(copy == list);
  ContactListTesting::widen(list);
  EXPECT_EQ(reference::rowsOf(list), want);
  // With four columns, row 3 starts at offset 4 * 3 = 12 of the index, so its number runs from
  // offset 13 to offset 14.
  EXPECT_EQ(list[3].Phone, "Bo");
  const std::string_view tooMany[] = {"a", "b", "c", "d", "e"};
  EXPECT_THROW(list.add(tooMany), std::length_error);
  // The refused row must leave nothing behind.
  EXPECT_EQ(list.size(), 4u);

  // Lists of other widths differ though their contacts agree.
  auto two = parseContacts("Ann,+1\n");
  // The trailing comma makes a third, empty field, so this list has three columns.
  auto three = parseContacts("Ann,+1,\n");
  EXPECT_EQ(reference::contactsOf(two.value), reference::contactsOf(three.value));
  EXPECT_FALSE(two.value == three.value);
}

TEST(ParseContacts, CrlfAndLfFilesReadAlike) {
  const std::string lf = "Name,Phone\n\"Doe, J\",+1\n\n\"two\nlines\",\"+8613800138000\"\n";
  std::string crlf;
  // This also changes the line break inside the quoted name, which the parser turns back into an
  // LF, so both files must give equal contacts.
  for (char c : lf)
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = parseContacts(lf);
  auto b = parseContacts(crlf);
  ASSERT_FALSE(a.error);
  ASSERT_FALSE(b.error);
  // The titles row and two people; the empty line makes no row.
  EXPECT_EQ(a.value.size(), 3u);
  EXPECT_EQ(reference::contactsOf(a.value), reference::contactsOf(b.value));
  EXPECT_EQ(errorOf(parseContacts(lf + "x\"\n")), at(6, 2, kBare));
  EXPECT_EQ(errorOf(parseContacts(crlf + "x\"\r\n")), at(6, 2, kBare));
}

TEST(ParseContacts, NoLineLimit) {
  // One unquoted field of 1 MiB on a single line; the quoted one below comes to 600,001 bytes over
  // two lines.
  const std::string name(1 << 20, 'n');
  const std::string quoted(300000, 'q');
  auto got = parseContacts(name + ",1\n\"" + quoted + "\n" + quoted + "\",2\n");
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_EQ(got.value.size(), 2u);
  EXPECT_EQ(got.value[0].Name, name);
  EXPECT_EQ(got.value[1].Name, quoted + "\n" + quoted);
  // The quote follows 1,048,576 name bytes, so its column is one more than that.
  EXPECT_EQ(errorOf(parseContacts("a,1\n" + name + "\"")), at(2, (1 << 20) + 1, kBare));
}

// Every short input over the bytes that matter, then longer random ones: the parser must agree
// with the slow line-at-a-time reader on the contacts or on the exact error text.
TEST(ParseContacts, AgreesWithSlowReader) {
  // One plain byte and the four with a meaning in the format. Lengths 0 to 7 over five bytes make
  // 97,656 inputs.
  const std::string alphabet = "a,\"\r\n";
  auto agree = [](const std::string& in) {
    auto got = parseContacts(in);
    std::string error;
    auto want = reference::SlowReader(in).readRecords(error);
    if (error.empty())
      return !got.error && reference::rowsOf(got.value) == want;
    return got.error && got.error->detail == error && got.value.empty();
  };
  // Both loops stop at five failures, so a fault that breaks many inputs does not flood the
  // output.
  int failures = 0;
  std::string in;
  for (std::size_t length = 0; length <= 7; ++length) {
    // A counter in base five with its lowest digit first; each digit picks one byte of the
    // alphabet.
    std::vector<std::size_t> digits(length, 0);
    for (bool done = false; !done && failures < 5;) {
      in.clear();
      for (std::size_t d : digits)
        in += alphabet[d];
      if (!agree(in))
        ADD_FAILURE() << "input " << testing::PrintToString(in) << ", failure " << ++failures;
      done = true;
      // Adds one with carry: digits 4, 0 become 0, 1. `done` stays true only when every digit has
      // wrapped around, which means all inputs of this length were tried. For length 0 the loop
      // does not run, so the empty input is tried once.
      for (std::size_t i = 0; i < length && done; ++i) {
        done = ++digits[i] == alphabet.size();
        if (done)
          digits[i] = 0;
      }
    }
  }
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(1);
  // The byte-order mark's three bytes are drawn singly, so pieces of a mark turn up anywhere in
  // the data.
  const std::string wide = alphabet + " x\xEF\xBB\xBF";
  for (int n = 0; n < 20000 && failures < 5; ++n) {
    // About a third of the inputs start with a whole mark, which random bytes would seldom
    // produce.
    in.assign(rng() % 3 == 0 ? "\xEF\xBB\xBF" : "");
    // Lengths run from 8 to 47 bytes, starting where the full search above ends.
    for (auto length = 8 + rng() % 40; length > 0; --length)
      in += wide[rng() % wide.size()];
    if (!agree(in))
      ADD_FAILURE() << "input " << testing::PrintToString(in) << ", failure " << ++failures;
  }
}

// The list the app builds for a retry: added contacts read back whole, in order, through copies,
// growth and the change to 64-bit offsets.
TEST(ContactList, AddedContactsReadBack) {
  ContactList list;
  EXPECT_TRUE(list.empty());
  List want;
  // Adds to the list and to the expected contacts together, so the two stay in step.
  const auto addBoth = [&](const std::string& name, const std::string& phone) {
    list.add(name, phone);
    want.push_back({name, phone});
  };
  // A contact without any bytes still counts as a row.
  addBoth("", "");
  addBoth("张伟 (James)", "+8613800138000");
  addBoth(std::string(5000, 'n'), "+1");
  for (int i = 0; i < 1000; ++i)
    addBoth("n" + std::to_string(i), "+44" + std::to_string(i));
  EXPECT_EQ(reference::contactsOf(list), want);

  // A contact viewed from the list itself, added while the bytes under it may move.
  for (int i = 0; i < 3; ++i) {
    const ContactView self = list[1];
    list.add(self.Name, self.Phone);
    want.push_back(want[1]);
  }
  EXPECT_EQ(reference::contactsOf(list), want);

  const ContactList copy = list;
  EXPECT_TRUE(copy == list);
  ContactListTesting::widen(list);
  EXPECT_TRUE(ContactListTesting::wide(list));
  // An add after the change has to go on writing 64-bit offsets.
  addBoth("after", "+2");
  EXPECT_EQ(reference::contactsOf(list), want);
  // The copy was taken before the last add and must not have gained it.
  EXPECT_FALSE(copy == list);

  // A list parsed from a large input keeps a page of its mapping, and grows from there.
  auto few = parseContacts("a,1\n" + std::string(3 << 20, '\n'));
  ASSERT_FALSE(few.error);
  for (int i = 0; i < 2000; ++i)
    few.value.add("b", std::to_string(i));
  EXPECT_EQ(few.value.size(), 2001u);
  EXPECT_EQ(reference::contactsOf(few.value).front(), (Contact{"a", "1"}));
  // Index 0 is the parsed contact, so the 2000 added ones sit at 1 to 2000 and the last has the
  // number 1999.
  EXPECT_EQ(few.value[2000].Phone, "1999");

  // The conversion copies both fields into strings of their own, which no longer depend on the
  // list.
  const Contact owned = list[1];
  EXPECT_EQ(owned, (Contact{"张伟 (James)", "+8613800138000"}));
  ContactList moved = std::move(list);
  EXPECT_EQ(moved.size(), want.size());
  EXPECT_EQ(moved.end() - moved.begin(), static_cast<std::ptrdiff_t>(want.size()));
}

// Gives each test its own directory and removes it with everything in it afterwards.
class TempDir : public testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "contacts-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs a string it can modify, and the path
    // is taken only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& name, const std::string& data) {
    std::string path = (dir / name).string();
    // Replaces a file already there. The stream is a temporary that closes at the end of the
    // statement, so the bytes are written out before a caller loads the path.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path dir;
};

using LoadContacts = TempDir;

// The count includes the descriptor that reads the directory itself, so only a comparison of two
// counts means something.
std::size_t openFds() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
}

TEST_F(LoadContacts, ReadsTheFileAsItStandsAtEachLoad) {
  const std::string path = write("list.csv", "\xEF\xBB\xBF"
                                             "Ann,+1\r\nBo,+2\r\n");
  // Taken before the first load and compared after loads that succeeded, failed to parse and
  // failed to open.
  const std::size_t fds = openFds();
  auto first = loadContacts(path);
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(reference::contactsOf(first.value), (List{{"Ann", "+1"}, {"Bo", "+2"}}));
  // Parsing may work inside the buffer that holds the input, so this checks that the file on disk
  // keeps its mark and its CRLFs.
  EXPECT_EQ(read(path), "\xEF\xBB\xBF"
                        "Ann,+1\r\nBo,+2\r\n");

  // The same path with new content must give the new contacts, not those of the earlier load.
  write("list.csv", "Cy,+3\n");
  EXPECT_EQ(reference::contactsOf(loadContacts(path).value), (List{{"Cy", "+3"}}));

  write("list.csv", "Cy,+3\nDee\n");
  // A parse error reads the same from a file as from memory, with no path in it.
  EXPECT_EQ(errorOf(loadContacts(path)), fieldCount(2));

  fs::remove(path);
  auto gone = loadContacts(path);
  EXPECT_EQ(errorOf(gone), (Error{"open_failed", "open " + path + ": no such file or directory"}));
  EXPECT_TRUE(gone.value.empty());
  EXPECT_EQ(openFds(), fds) << "every load closes its file";
}

TEST_F(LoadContacts, OpenAndReadErrors) {
  const std::string missing = (dir / "nope" / "x.csv").string();
  // A regular file used as if it were a directory, so the open fails for another reason than a
  // missing one.
  const std::string notDir = write("plain", "a,1\n") + "/x.csv";
  // A directory can be opened for reading and fails only when it is read, hence the different code
  // in the last case.
  const struct {
    std::string path;
    Error error;
  } cases[] = {
      {"", {"open_failed", "open : no such file or directory"}},
      {missing, {"open_failed", "open " + missing + ": no such file or directory"}},
      {notDir, {"open_failed", "open " + notDir + ": not a directory"}},
      {dir.string(), {"read_failed", "read " + dir.string() + ": is a directory"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(loadContacts(c.path)), c.error);
}

TEST_F(LoadContacts, PermissionDenied) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads files whatever their mode";
  const std::string path = write("locked.csv", "a,1\n");
  // The fixture can still delete the file, since that depends on the directory's permissions and
  // not on the file's.
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(errorOf(loadContacts(path)),
            (Error{"open_failed", "open " + path + ": permission denied"}));
}

// Several megabytes, so that the loader gives back pages it has parsed while the list grows;
// quoted names span lines across those points.
std::string bigList(std::size_t rows) {
  // Seeded with a constant, so every call with the same row count builds the same text.
  std::mt19937 rng(7);
  std::string out;
  for (std::size_t i = 0; i < rows; ++i) {
    // About one row in five gets a quoted name with a comma, a CRLF and doubled quotes inside.
    switch (rng() % 5) {
    case 0:
      out += "\"Li, " + std::to_string(i) + "\r\nline \"\"two\"\"\",+86138" + std::to_string(i);
      break;
    case 1:
      // An empty line ahead of the row adds to the line count but not to the contacts, so the list
      // still has `rows` entries.
      out += "\n";
      [[fallthrough]];
    default:
      out += "Person number " + std::to_string(rng()) + ",+1" + std::to_string(i);
    }
    // Line ends are mixed: every third row, starting with the first, ends in CRLF and the others
    // in LF.
    out += i % 3 ? "\n" : "\r\n";
  }
  return out;
}

TEST_F(LoadContacts, LargeFileMatchesInMemoryParse) {
  const std::string data = bigList(400000);
  // Stops the test if the generated text is 12 MiB or less, too small for what it is meant to
  // exercise.
  ASSERT_GT(data.size(), 12u << 20);
  auto expected = parseContacts(data);
  ASSERT_FALSE(expected.error) << *expected.error;
  ASSERT_EQ(expected.value.size(), 400000u);
  // Makes sure the data really holds names over several lines, so the comparison with the loaded
  // file covers them.
  EXPECT_TRUE(std::any_of(expected.value.begin(), expected.value.end(), [](ContactView c) {
    return c.Name.find('\n') != std::string_view::npos;
  }));
  auto got = loadContacts(write("big.csv", data));
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_TRUE(got.value == expected.value);

  // Line counting stays right past the pages already given back.
  const std::string broken = data + "x\"y,1\n";
  // Counts the LFs inside quotes and on empty lines too, as the parser does. The data ends with a
  // line end, so the broken row is on the line after these.
  auto lines = std::count(data.begin(), data.end(), '\n');
  auto fail = loadContacts(write("broken.csv", broken));
  EXPECT_EQ(errorOf(fail), at(static_cast<int>(lines) + 1, 2, kBare));
  // The 400,000 good rows before the fault must not be handed out.
  EXPECT_TRUE(fail.value.empty());
}

} // namespace
} // namespace morvel
