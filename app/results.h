#pragma once

// What a run leaves behind: each contact's latest outcome, kept for Retry and Export.

#include "contacts/contacts.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::app {

// How one contact ended. An empty code means sent; otherwise one of the reason codes
// ("chat_failed", "typing_failed", "incomplete", "still_in_box", "box_missing", "unconfirmed",
// "browser_lost") and the driver's text, which may be empty.
struct Outcome {
  std::string code;
  std::string detail;
  bool sent() const { return code.empty(); }
};

// The reason as the run's texts show it: "<zh reason>: <detail>", or the zh reason alone.
std::string reasonLine(const Outcome& outcome);

enum class Status { NotReached, Sent, NotSent };

struct ContactResult {
  Contact contact;
  Status status = Status::NotReached;
  Outcome outcome;
  std::string time; // ISO 8601 local time with offset, empty while not reached
};

// The list last sent, in file order, with the template of that run.
struct RunRecord {
  std::string messageTemplate;
  std::vector<ContactResult> contacts;
};

// "2026-12-17T09:48:29+08:00"
std::string isoLocalTime(std::time_t t);
// "morvel-results-20261217-094829.csv"
std::string exportFileName(std::time_t t);

// UTF-8 with a byte-order mark, header name,phone,status,reason,time, CRLF rows, fields quoted
// as RFC 4180 asks.
std::string resultsCsv(const std::vector<ContactResult>& contacts);

// Writes `content` to a temporary file beside `path`, then renames it over `path`, so a failure
// never leaves half a file. Returns the error text, empty on success.
std::string writeFileWhole(const std::string& path, std::string_view content);

} // namespace morvel::app
