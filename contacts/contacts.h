#pragma once

#include "core/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace morvel {

// One row of the contact list, both fields byte for byte as they stand in the file.
struct Contact {
  std::string Name;
  std::string Phone;
  friend bool operator==(const Contact&, const Contact&) = default;
};

// Parses a whole contact-list file held in memory: comma-separated rows in RFC 4180 quoting, the
// first two fields of each row make a contact. A UTF-8 byte-order mark at the very start is
// dropped. On error the list is empty.
Result<std::vector<Contact>> parseContacts(std::string_view data);

// Reads and parses the file at `path`; errors are "open <path>: <reason>", "read <path>: <reason>"
// or the parser's own texts.
Result<std::vector<Contact>> loadContacts(const std::string& path);

} // namespace morvel
