#pragma once

// The spreadsheet side of loadContacts: which reader a file's bytes need, and the .xlsx/.ods
// reader itself. Private to contacts/ and its tests.

#include "contacts/contacts.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace morvel::sheet {

// What a file holds, by its first bytes and its name.
enum class Format {
  Text,    // read as CSV
  Zip,     // an .xlsx or .ods, or some other zip that is refused once its entries are seen
  Refused, // not a list we read: see refusal()
};

struct Limits {
  std::size_t fileBytes = std::size_t{100} << 20;
  // All entries together, and the cells' text; below 4 GiB.
  std::size_t unpackedBytes = std::size_t{1} << 30;
  std::size_t rows = 1'000'000;   // rows with a value
  std::size_t cells = 64'000'000; // rows times columns, as the list would hold
};

// True when the name ends in .xlsx or .ods, in any case.
bool namedLikeSheet(std::string_view path);

Format formatOf(std::string_view head, std::string_view path);

// The refusal of a spreadsheet over Limits::fileBytes.
Error fileTooLarge(const std::string& path, const Limits& limits);

// Why a file of Format::Refused is refused.
Error refusal(std::string_view data, const std::string& path);

// The first sheet of the .xlsx or .ods in `data`, each row with a value as one row of the list.
Result<ContactList> read(std::string_view data, const std::string& path, const Limits& limits = {});

// The text of a number cell: an integer as its digits, anything else in its shortest exact form.
std::string numberText(double value);

} // namespace morvel::sheet
