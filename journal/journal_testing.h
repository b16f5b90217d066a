/*
 * Drives a Journal from plain vectors, so a test can state its input and its expected entries as
 * literals. contacts makes the input, begin hands it to beginRun one index at a time, and rows
 * collects what forEachEntry reports. The helpers keep no state of their own between calls.
 */
#pragma once

// Helpers for the journal's tests: contacts given as strings, rows read back as values.

#include "journal/journal.h"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace morvel::journal::testing {

struct Contact {
  std::string name;
  std::string phone;
  std::string normalized;
  std::string message;
  // The defaults let a contact be written with four values, as contacts does, leaving both skip
  // fields empty.
  std::string skipReason = {};
  std::string skipDetail = {};
};

inline std::int64_t begin(Journal& journal, const std::vector<Contact>& contacts,
                          std::int64_t nowMs, std::string_view messageTemplate = "Hi {{name}}",
                          Pace pace = {}) {
  return journal.beginRun(messageTemplate, pace, nowMs, contacts.size(), [&](std::size_t i) {
    const Contact& c = contacts[i];
    return NewEntry{c.name, c.phone, c.normalized, c.message, c.skipReason, c.skipDetail};
  });
}

// `count` contacts "c<i>" with numbers of their own.
inline std::vector<Contact> contacts(int count) {
  std::vector<Contact> out;
  for (int i = 0; i < count; ++i) {
    // The literal is too big for 32 bits, so the sum is done in a 64-bit type. For i = 2, digits
    // is "8613800000002" and the phone is "+8613800000002".
    const std::string digits = std::to_string(8613800000000 + i);
    out.push_back({"c" + std::to_string(i), "+" + digits, digits, "Hi c" + std::to_string(i)});
  }
  return out;
}

// An EntryView that outlives its callback.
struct Row {
  std::int64_t position = 0;
  std::string name, phone, normalized, message;
  Status status = Status::Pending;
  std::string reason, detail;
  std::int64_t changedAtMs = 0;
  // Compares every field, changedAtMs included, so expected rows need exact times.
  friend bool operator==(const Row&, const Row&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Row& r) {
    // Qualified because plain name would find the member string here.
    return os << "{" << r.position << " " << r.name << " " << r.phone << " " << r.normalized << " '"
              << r.message << "' " << journal::name(r.status) << " '" << r.reason << "' '"
              << r.detail << "' " << r.changedAtMs << "}";
  }
};

inline std::vector<Row> rows(Journal& journal, std::int64_t run,
                             std::optional<Status> only = std::nullopt) {
  std::vector<Row> out;
  journal.forEachEntry(run, only, [&](const EntryView& e) {
    // Copies the text into owned strings, so rows stay valid after the callback returns.
    out.push_back({e.position, std::string(e.name), std::string(e.phone), std::string(e.normalized),
                   std::string(e.message), e.status, std::string(e.reason), std::string(e.detail),
                   e.changedAtMs});
  });
  return out;
}

} // namespace morvel::journal::testing
