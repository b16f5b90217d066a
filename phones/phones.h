#pragma once

// Phone numbers as the messaging service wants them: the full international number in E.164,
// checked with libphonenumber before a run, so a number it cannot use never costs the run a wait.

#include "contacts/contacts.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::phones {

enum class Problem : std::uint8_t {
  None,
  Invalid,     // not a possible number
  Spreadsheet, // a spreadsheet's scientific notation, e.g. 8.6138E+12
  NotMobile,   // libphonenumber knows it cannot reach a phone (toll-free, premium rate, pager...)
  Duplicate,   // the same number earlier in the list
  Ambiguous,   // no country code, and two different valid numbers: as international, in the region
};

// "invalid", "spreadsheet", "not_mobile", "duplicate", "ambiguous"; empty for None.
std::string_view code(Problem problem);

struct Checked {
  // The E.164 digits as a number (no "+"); 0 when there is a problem, but for Ambiguous the number
  // read as international.
  std::uint64_t e164 = 0;
  Problem problem = Problem::None;
  std::uint32_t duplicateOf = 0; // for Duplicate: the index of the first contact with the number
  std::uint64_t other = 0;       // for Ambiguous: the number read as one of the region
  bool ok() const { return problem == Problem::None; }
};

// One number, duplicates aside. Spaces, dashes, dots, brackets and direction marks go;
// full-width digits and plus read as ASCII; a leading "00" reads as "+".
//
// `region` is where numbers without a country code belong: a region code as libphonenumber has it
// ("CN"), or empty for none. A number without "+" or "00" is read as international, and when a
// region is given also as the region's own number, the way a phone there reads it (its country
// code and national prefix taken off where written). Where only one reading is a valid number,
// that one counts; where both are, the number is Ambiguous unless they are the same number; where
// neither is, it is read as international. A region the library does not know is none.
Checked checkNumber(std::string_view phone, std::string_view region = {});

// Every contact's number, in list order, duplicates found; `region` as for checkNumber. Spreads
// the work over the machine's cores; `done` (when given) is raised as contacts are checked, for a
// progress display.
std::vector<Checked> checkList(const ContactList& contacts, std::string_view region,
                               std::atomic<std::size_t>* done = nullptr);

// "+8613800138000" for a checked number (for Ambiguous, the number read as international).
std::string e164(const Checked& checked);
// The digits alone, as the chat address wants them: "8613800138000".
std::string digits(const Checked& checked);

// The line on which each of the given records (contact indexes, ascending) starts in the file's
// bytes, counted from 1 as the loader counts them: empty lines and lines inside quoted fields
// included. Only for a file the loader has read without error.
std::vector<std::size_t> recordLines(std::string_view file, std::span<const std::size_t> records);

// A region a list's numbers may belong to.
struct Region {
  std::string code;    // "CN"
  int callingCode = 0; // 86
  std::string name;    // "中国", "China"
};

// Every region libphonenumber knows, named by ICU in `language` ("zh", "en") and sorted by name
// as that language sorts.
std::vector<Region> regions(std::string_view language);

// The region of a locale name ("zh_CN.UTF-8" gives "CN"); empty for one without a territory
// ("C", "POSIX", "de") or with a territory libphonenumber does not know.
std::string regionOfLocale(std::string_view locale);

// True for a region code libphonenumber knows ("CN"), and for none (empty).
bool knownRegion(std::string_view region);

// The region of the locale the environment gives messages: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty, as setlocale reads them.
std::string systemRegion();

} // namespace morvel::phones
