/*
 * Checks the phone functions against tables of inputs and expected results. Single numbers go
 * through checkNumber, first without a region by way of expectChecks, then each under several
 * regions; small lists go through checkList to see which contacts become duplicates and of whom.
 * The rest covers region names, the region taken from a locale or the environment, and the mapping
 * from records back to file lines. The environment test changes variables of the whole process,
 * and its last row leaves them unset.
 */
#include "phones/phones.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace morvel::phones {
namespace {

// Appends whole strings, so it can repeat a character of several bytes, which std::string's count
// constructor cannot: 3,334 full-width digits of 3 bytes make 10,002 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// A row expects either a number or a problem, and what it leaves out defaults to 0 and None. The
// phone is a std::string, not a char pointer, so that it can hold a NUL.
struct Case {
  const char* what;
  std::string phone;
  std::uint64_t e164 = 0; // 0 for a problem
  Problem problem = Problem::None;
};

// Passes no region, so a number has one reading and Ambiguous cannot come up. Problems are
// compared by their code, which makes a failure print "invalid" rather than an enum's raw value.
void expectChecks(const Case& c) {
  SCOPED_TRACE(std::string(c.what) + ": " + testing::PrintToString(c.phone));
  const Checked got = checkNumber(c.phone);
  EXPECT_EQ(code(got.problem), code(c.problem));
  EXPECT_EQ(got.e164, c.e164);
}

TEST(CheckNumber, WrittenInManyWays) {
  // Cleaning drops filler wherever it stands, and takes a plus as long as no digit came before it,
  // which is why "(+86)" works. It keeps a trunk zero: "+44 (0)20 7946 0958" leaves it as
  // 4402079460958, and the number check after it has to drop the 0.
  const Case cases[] = {
      {"dashes", "+86 138-0000-0001", 8613800000001},
      {"bracketed country code", "(+86) 138 0000 0006", 8613800000006},
      {"00 for +", "0086 13800000005", 8613800000005},
      {"no +", "8613800138000", 8613800138000},
      {"square brackets and dots", "[+86] 138.0000.0002", 8613800000002},
      {"US", "+1 (650) 253-0000", 16502530000},
      {"London fixed line", "+44 20 7946 0958", 442079460958},
      {"trunk zero after the country code", "+44 (0)20 7946 0958", 442079460958},
      {"Berlin fixed line", "+49 30 901820", 4930901820},
      {"India", "+91 98765 43210", 919876543210},
      {"Brazil", "+55 11 91234-5678", 5511912345678},
      {"France, dots", "+33 6.12.34.56.78", 33612345678},
      {"spaces around", "  +8613800000009 ", 8613800000009},
      {"full-width digits and plus", "＋８６ １３８ ０００ ００００１", 8613800000001},
      {"full-width brackets and dashes", "（＋８６）１３８－００００－０００３", 8613800000003},
      {"no-break, thin and ideographic spaces", "+86\u00A0138\u20090000\u30000004", 8613800000004},
      {"Unicode dashes and minus", "+86\u2010138\u20130000\u22120004", 8613800000004},
      {"embedding marks", "\u202A+86 138 0000 0007\u202C", 8613800000007},
      {"direction marks", "\u200E+8613800000008\u200F", 8613800000008},
      {"isolates and a BOM", "\uFEFF\u2066+86 138 0000 0008\u2069", 8613800000008},
      // The library's metadata may lag behind new ranges; a possible number stays usable.
      {"possible, not in the metadata", "+86 100 0000 0000", 8610000000000},
      {"personal number", "+44 70 1234 5678", 447012345678},
      {"VoIP", "+44 56 1234 5678", 445612345678},
  };
  for (const auto& c : cases)
    expectChecks(c);
}

TEST(CheckNumber, NumbersNoPhoneAnswers) {
  // These are well-formed numbers, yet the expected e164 is 0: a number of this kind keeps only
  // its problem, unlike the personal and VoIP numbers above, which stay usable.
  const Case cases[] = {
      {"toll-free", "+1 800 234 5678", 0, Problem::NotMobile},
      {"premium rate", "+1 900 234 5678", 0, Problem::NotMobile},
      {"shared cost", "+33 8 84 01 23 45", 0, Problem::NotMobile},
      {"UAN", "+44 55 1234 5678", 0, Problem::NotMobile},
      {"pager", "+44 7640 123456", 0, Problem::NotMobile},
      {"voicemail", "+49 177 99 1234567", 0, Problem::NotMobile},
  };
  for (const auto& c : cases)
    expectChecks(c);
}

TEST(CheckNumber, SpreadsheetNotation) {
  // The notation needs one digit, then optionally a point or comma with digits after it, then an
  // exponent with digits and nothing more. A near miss goes on to cleaning, where the E is no
  // filler, and so ends as Invalid: in "86.138E+12" the 6 stands where a separator or an E has to
  // be.
  const Case cases[] = {
      {"point", "8.6138E+12", 0, Problem::Spreadsheet},
      {"comma", "8,61E+12", 0, Problem::Spreadsheet},
      {"no fraction", "1E10", 0, Problem::Spreadsheet},
      {"small e, spaces around", " 8.6138e+12\u00A0", 0, Problem::Spreadsheet},
      {"negative exponent", "8.6E-3", 0, Problem::Spreadsheet},
      {"two digits before the point", "86.138E+12", 0, Problem::Invalid},
      {"no exponent digits", "8.6138E+", 0, Problem::Invalid},
      {"no digits after the point", "8.E12", 0, Problem::Invalid},
      {"something after", "8.6138E+12x", 0, Problem::Invalid},
  };
  for (const auto& c : cases)
    expectChecks(c);
}

TEST(CheckNumber, Invalid) {
  // 14 bytes long, so 50 spaces in front bring the field to the limit of 64 and 51 push it past.
  const std::string number = "+8613800000001";
  // The rows fail at different stages: some on the field's length, some in cleaning, which gives
  // up the whole field at the first character it does not take, and some in the number check. The
  // NUL row passes its length, 7 + 1 + 10 = 18 bytes, because a string built from the literal
  // alone would end at the NUL.
  const Case cases[] = {
      {"empty", ""},
      {"spaces only", "   "},
      {"plus only", "+"},
      {"00 only", "00"},
      {"too short", "+86 123"},
      {"too long", "+12345678901234567890"},
      {"possible, but past 15 digits", "+49 30 12345678901 2"},
      {"unknown country code", "+999 123456"},
      {"letters", "+86 138abc"},
      {"an extension", "+86 138 0000 0001 ext 5"},
      {"second plus", "++8613800000001"},
      {"plus after digits", "86+13800000001"},
      {"slash", "+86 138/0000/0001"},
      {"tab", "+86\t13800000001"},
      {"line break", "+86 138\n0000 0001"},
      {"NUL", std::string("+86 138\0 0000 0001", 18)},
      {"C1 control", "+86 138\u0085 0000 0001"},
      {"not UTF-8", "+86 138\xFF 0000 0001"},
      {"cut UTF-8", "+8613800000001\xE3\x80"},
      {"encoded surrogate", "+86 138\xED\xA0\x80 0000 0001"},
      {"overlong encoding of a digit", "+86 138\xC0\xB1 0000 0001"},
      {"65 bytes", std::string(65 - number.size(), ' ') + number},
      {"10,000 digits", std::string(10'000, '1')},
      {"10,000 spaces", std::string(10'000, ' ')},
      {"10,000 bytes of full-width digits", repeat("１", 3'334)},
      {"10,000 bytes that are not UTF-8", std::string(10'000, '\xFF')},
  };
  // The rows leave out the expected problem, which would default to None, so it is filled in here.
  for (const auto& c : cases)
    expectChecks({c.what, c.phone, 0, Problem::Invalid});
  // The limit is the field's bytes, spaces included.
  expectChecks({"64 bytes", std::string(64 - number.size(), ' ') + number, 8613800000001});
}

TEST(CheckNumber, Texts) {
  EXPECT_EQ(code(Problem::None), "");
  EXPECT_EQ(code(Problem::Invalid), "invalid");
  EXPECT_EQ(code(Problem::Spreadsheet), "spreadsheet");
  EXPECT_EQ(code(Problem::NotMobile), "not_mobile");
  EXPECT_EQ(code(Problem::Duplicate), "duplicate");
  EXPECT_EQ(code(Problem::Ambiguous), "ambiguous");

  const Checked ok = checkNumber("+86 138 0013 8000");
  EXPECT_EQ(e164(ok), "+8613800138000");
  EXPECT_EQ(digits(ok), "8613800138000");
  // Both texts depend on e164 being 0, not on the problem, so a bad number gives empty strings
  // instead of "+0" and "0".
  const Checked bad = checkNumber("abc");
  EXPECT_EQ(e164(bad), "");
  EXPECT_EQ(digits(bad), "");
}

// What a number reads as under a region.
struct Want {
  std::uint64_t e164 = 0;
  Problem problem = Problem::None;
  std::uint64_t other = 0;
};
// Leaves other at 0, which also holds where both readings were valid but gave the same number.
Want is(std::uint64_t e164) {
  return {e164};
}
Want bad(Problem problem) {
  return {0, problem};
}
// The order matters: the international reading goes in e164 and the region's in other, as check
// fills them.
Want either(std::uint64_t international, std::uint64_t inRegion) {
  return {international, Problem::Ambiguous, inRegion};
}

// Each number under each region: without a country code it is read both ways, and the valid
// reading counts.
TEST(CheckNumber, WithoutACountryCodeInARegion) {
  // A region added here needs a value at the same place in every row below. A missing one would
  // default to the number 0 without a problem and fail.
  const char* const regions[] = {"CN", "US", "IN", "DE", ""};
  struct RegionCase {
    const char* what;
    std::string phone;
    Want want[std::size(regions)]; // in the order of `regions`
  };
  const Want invalid = bad(Problem::Invalid);
  // In China "15512345678" is valid both as +1 551 234 5678 and as +86 155 1234 5678, so it is
  // Ambiguous; in the US both readings give 15512345678, so it is not. With "+" or "00" the region
  // is not consulted, hence equal columns. A valid reading counts even when no phone answers it:
  // "800 234 5678" is Invalid by itself but NotMobile in the US, as the region's reading is a
  // valid toll-free number.
  const RegionCase cases[] = {
      {"China's country code without +",
       "8613800000002",
       {is(8613800000002), is(8613800000002), is(8613800000002),
        either(8613800000002, 498613800000002), is(8613800000002)}},
      {"valid in the US and in China",
       "15512345678",
       {either(15512345678, 8615512345678), is(15512345678), is(15512345678),
        either(15512345678, 4915512345678), is(15512345678)}},
      {"a Chinese mobile, possible but not valid in the US",
       "13800138000",
       {is(8613800138000), is(13800138000), is(13800138000), is(13800138000), is(13800138000)}},
      {"formatted",
       "138 0013-8000",
       {is(8613800138000), is(13800138000), is(13800138000), is(13800138000), is(13800138000)}},
      {"with +",
       "+1 551 234 5678",
       {is(15512345678), is(15512345678), is(15512345678), is(15512345678), is(15512345678)}},
      {"with 00",
       "0086 155 1234 5678",
       {is(8615512345678), is(8615512345678), is(8615512345678), is(8615512345678),
        is(8615512345678)}},
      {"Germany's trunk 0", "030 1234567", {invalid, invalid, invalid, is(49301234567), invalid}},
      {"India's trunk 0, a valid number in Germany too",
       "098765 43210",
       {invalid, invalid, is(919876543210), is(499876543210), invalid}},
      {"an Indian mobile, possible as international",
       "98765 43210",
       {is(9876543210), is(9876543210), is(919876543210), is(499876543210), is(9876543210)}},
      {"US, bracketed area code",
       "(650) 253-0000",
       {is(6502530000), is(16502530000), is(916502530000), is(496502530000), is(6502530000)}},
      {"toll-free in China, the US and Germany",
       "800 234 5678",
       {bad(Problem::NotMobile), bad(Problem::NotMobile), is(918002345678), bad(Problem::NotMobile),
        invalid}},
      {"too short anywhere", "12345", {invalid, invalid, invalid, invalid, invalid}},
      {"spreadsheet notation",
       "8.6138E+12",
       {bad(Problem::Spreadsheet), bad(Problem::Spreadsheet), bad(Problem::Spreadsheet),
        bad(Problem::Spreadsheet), bad(Problem::Spreadsheet)}},
  };
  for (const auto& c : cases) {
    for (std::size_t r = 0; r < std::size(regions); ++r) {
      SCOPED_TRACE(std::string(c.what) + ": " + c.phone + " in \"" + regions[r] + "\"");
      const Checked got = checkNumber(c.phone, regions[r]);
      EXPECT_EQ(code(got.problem), code(c.want[r].problem));
      EXPECT_EQ(got.e164, c.want[r].e164);
      EXPECT_EQ(got.other, c.want[r].other);
    }
  }
}

// The position in the vector becomes the contact's index, which duplicateOf refers to. The names
// can all be the same, as checkList looks at the phones alone.
ContactList listOf(const std::vector<std::string>& phones) {
  ContactList list;
  for (const auto& p : phones)
    list.add("name", p);
  return list;
}

TEST(CheckList, LaterContactsWithTheSameNumberAreDuplicates) {
  // Contact 3 must point at 0, not at 2: duplicates are not entered in the table, so later ones
  // find the first contact.
  const ContactList list = listOf({
      "+86 138-0000-0001",   // 0
      "+8613800000002",      // 1
      "0086 13800000001",    // 2: as 0
      "(+86) 138 0000 0001", // 3: as 0
      "abc",                 // 4
      "abc",                 // 5: a bad number is never a duplicate
      "8613800000002",       // 6: as 1
      "+1 800 234 5678",     // 7
      "+1 800 234 5678",     // 8: still not a mobile
  });
  std::atomic<std::size_t> done{0};
  const auto got = checkList(list, "", &done);
  // Bad numbers and duplicates count as progress too. Nine contacts fit in one batch of 64, so the
  // calling thread does them all without helpers.
  EXPECT_EQ(done.load(), list.size());
  ASSERT_EQ(got.size(), list.size());
  const std::vector<std::pair<Problem, std::uint32_t>> want = {
      {Problem::None, 0},      {Problem::None, 0},      {Problem::Duplicate, 0},
      {Problem::Duplicate, 0}, {Problem::Invalid, 0},   {Problem::Invalid, 0},
      {Problem::Duplicate, 1}, {Problem::NotMobile, 0}, {Problem::NotMobile, 0},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(code(got[i].problem), code(want[i].first));
    EXPECT_EQ(got[i].duplicateOf, want[i].second);
  }
  EXPECT_EQ(got[0].e164, 8613800000001u);
  EXPECT_EQ(got[1].e164, 8613800000002u);
}

// Duplicates are found on the reading that counts; an ambiguous number repeats no one.
TEST(CheckList, InARegion) {
  // Contact 2 holds 15512345678 in e164 although it is ambiguous. If it were entered in the table,
  // contact 3 would become its duplicate; being left out keeps 3 a first contact.
  const ContactList list = listOf({
      "138 0013 8000",     // 0
      "+86 138 0013 8000", // 1: as 0
      "15512345678",       // 2: +1 or +86
      "+1 551 234 5678",   // 3
      "15512345678",       // 4: ambiguous again, not a duplicate
      "8613800138000",     // 5: as 0
  });
  const auto got = checkList(list, "CN");
  const std::vector<std::pair<Problem, std::uint32_t>> want = {
      {Problem::None, 0}, {Problem::Duplicate, 0}, {Problem::Ambiguous, 0},
      {Problem::None, 0}, {Problem::Ambiguous, 0}, {Problem::Duplicate, 0},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(code(got[i].problem), code(want[i].first));
    EXPECT_EQ(got[i].duplicateOf, want[i].second);
  }
  EXPECT_EQ(got[0].e164, 8613800138000u);
  EXPECT_EQ(got[3].e164, 15512345678u);
  // An ambiguous contact keeps the region's reading here, so a caller can offer both numbers.
  EXPECT_EQ(got[4].other, 8615512345678u);
  // Without a region, as written.
  EXPECT_EQ(checkList(list, "")[0].e164, 13800138000u);
}

TEST(CheckList, EmptyList) {
  // With no contacts the first batch taken already lies past the end, so the counter is never
  // raised. The batch count is 0 here and is lifted to 1 before the calling thread is subtracted,
  // as an unsigned 0 - 1 would wrap to a huge number of helpers.
  std::atomic<std::size_t> done{0};
  EXPECT_TRUE(checkList(ContactList(), "", &done).empty());
  EXPECT_EQ(done.load(), 0u);
  EXPECT_EQ(checkList(listOf({"+8613800000001"}), "").size(), 1u);
}

TEST(Regions, NamedInTheLanguageAndSortedByIt) {
  struct LanguageCase {
    const char* language;
    const char* china;
    const char* germany;
    const char* first; // where the language sorts it
  };
  const LanguageCase cases[] = {
      {"zh", "中国", "德国", "阿尔巴尼亚"},
      {"en", "China", "Germany", "Afghanistan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto all = regions(c.language);
    ASSERT_GT(all.size(), 200u);
    const auto find = [&](std::string_view code) {
      // Here code is the lambda's parameter, which hides the function code(Problem).
      return std::find_if(all.begin(), all.end(), [&](const Region& r) { return r.code == code; });
    };
    // An ASSERT, so that the test stops before the lines below dereference an end iterator.
    ASSERT_NE(find("CN"), all.end());
    EXPECT_EQ(find("CN")->name, c.china);
    EXPECT_EQ(find("CN")->callingCode, 86);
    EXPECT_EQ(find("DE")->name, c.germany);
    EXPECT_EQ(find("US")->callingCode, 1);
    EXPECT_EQ(find("001"), all.end()); // numbers of no region have a country code
    EXPECT_EQ(all.front().name, c.first);
  }
}

TEST(Regions, OfALocale) {
  // The territory is what follows the underscore, up to the codeset or modifier. "en_in.utf8"
  // shows that its case does not matter, and that the result is in capitals.
  const std::pair<const char*, const char*> cases[] = {
      {"zh_CN.UTF-8", "CN"},
      {"en_US", "US"},
      {"de_DE@euro", "DE"},
      {"en_in.utf8", "IN"},
      {"C", ""},
      {"POSIX", ""},
      {"", ""},
      {"de", ""},
      {"C.UTF-8", ""},
      {"es_419.UTF-8", ""}, // a territory the library has no plan for
      {"en_", ""},
  };
  for (const auto& [locale, region] : cases)
    EXPECT_EQ(regionOfLocale(locale), region) << locale;
}

// setlocale's order: LC_ALL over LC_MESSAGES over LANG, an empty one as unset.
TEST(Regions, OfTheSystem) {
  struct EnvCase {
    const char* all;
    const char* messages;
    const char* lang;
    const char* region;
  };
  // A null leaves the variable unset, while "" sets it to nothing; both pass the choice on to the
  // next variable. "C" does not: it is a value, so LC_ALL wins with no region although LC_MESSAGES
  // names the US.
  const EnvCase cases[] = {
      {"zh_CN.UTF-8", "en_US.UTF-8", "de_DE.UTF-8", "CN"},
      {"", "en_US.UTF-8", "de_DE.UTF-8", "US"},
      {nullptr, nullptr, "de_DE.UTF-8", "DE"},
      {"C", "en_US.UTF-8", "de_DE.UTF-8", ""},
      {nullptr, nullptr, nullptr, ""},
  };
  // The 1 makes setenv overwrite, without which a later row would keep the values of an earlier
  // one. No other thread may read the environment meanwhile.
  const auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.all);
    set("LC_MESSAGES", c.messages);
    set("LANG", c.lang);
    EXPECT_EQ(systemRegion(), c.region)
        << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

TEST(RecordLines, CountsLinesAsTheLoaderDoes) {
  const std::string file = "\xEF\xBB\xBF\n"                  // 1: empty once the mark is gone
                           "Ann,+1\r\n"                      // 2
                           "\r\n"                            // 3
                           "\"Li,\nSi\",+2\n"                // 4-5
                           "\"Tom \"\"T\"\"\r\nLee\",+3\r\n" // 6-7: "" before the line end
                           "Cy\rx,+4\n"                      // 8: a lone CR is data
                           "\"\",+5\n"                       // 9: empty quoted name
                           "\n"                              // 10
                           "Zed,\"+6\"";                     // 11, no line end
  // Loading the same bytes shows that the file meets recordLines' condition and has the six
  // records the cases count on. The error is dereferenced only when the assertion fails, that is,
  // when there is one.
  const auto loaded = parseContacts(file);
  ASSERT_FALSE(loaded.error) << *loaded.error;
  ASSERT_EQ(loaded.value.size(), 6u);

  struct LinesCase {
    std::vector<std::size_t> records;
    std::vector<std::size_t> lines;
  };
  const LinesCase cases[] = {
      {{0, 1, 2, 3, 4, 5}, {2, 4, 6, 8, 9, 11}},
      {{2, 5}, {6, 11}},
      {{}, {}},
      {{6, 100}, {0, 0}}, // past the last record
      {{5, 1}, {11, 4}},  // in any order
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.records));
    EXPECT_EQ(recordLines(file, c.records), c.lines);
  }
}

} // namespace
} // namespace morvel::phones
