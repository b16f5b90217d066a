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
};

// "invalid", "spreadsheet", "not_mobile", "duplicate"; empty for None.
std::string_view code(Problem problem);

struct Checked {
  std::uint64_t e164 = 0; // the E.164 digits as a number (no "+"); 0 when there is a problem
  Problem problem = Problem::None;
  std::uint32_t duplicateOf = 0; // for Duplicate: the index of the first contact with the number
  bool ok() const { return problem == Problem::None; }
};

// One number, duplicates aside. Spaces, dashes, dots, brackets and direction marks go;
// full-width digits and plus read as ASCII; a leading "00" reads as "+"; a number without "+" is
// read as international.
Checked checkNumber(std::string_view phone);

// Every contact's number, in list order, duplicates found. Spreads the work over the machine's
// cores; `done` (when given) is raised as contacts are checked, for a progress display.
std::vector<Checked> checkList(const ContactList& contacts,
                               std::atomic<std::size_t>* done = nullptr);

// "+8613800138000" for a checked number.
std::string e164(const Checked& checked);
// The digits alone, as the chat address wants them: "8613800138000".
std::string digits(const Checked& checked);

// The line on which each of the given records (contact indexes, ascending) starts in the file's
// bytes, counted from 1 as the loader counts them: empty lines and lines inside quoted fields
// included. Only for a file the loader has read without error.
std::vector<std::size_t> recordLines(std::string_view file, std::span<const std::size_t> records);

} // namespace morvel::phones
