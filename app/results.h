#pragma once

// What a run leaves behind: each contact's latest outcome, kept for Retry and Export.

#include "contacts/contacts.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::app {

// How one contact ended. An empty code means sent; otherwise a reason code (app/internal.h) and
// the driver's text, which may be empty. Uncertain: it failed after Enter was pressed, so the
// message may have gone out; it is never sent again on its own.
struct Outcome {
  std::string code;
  std::string detail;
  bool uncertain = false;
  bool sent() const { return code.empty(); }
};

// The reason as the run's texts show it: "<reason>: <detail>", or the reason alone, in `lang`.
std::string reasonLine(const Outcome& outcome, std::string_view lang = "zh");

// "2026-12-17T09:48:29+08:00"
std::string isoLocalTime(std::time_t t);
// "morvel-results-20261217-094829.csv"
std::string exportFileName(std::time_t t);

// One row of the results file.
struct ResultRow {
  std::string_view name;
  std::string_view phone;
  std::string_view normalized; // E.164 with its "+", empty when the number has a problem
  std::string_view status;     // sent, not_sent, uncertain, not_reached
  std::string_view reason;     // the user's words, empty when sent
  std::string_view time;
};

// UTF-8 with a byte-order mark, header name,phone,normalized,status,reason,time, CRLF rows,
// fields quoted as RFC 4180 asks.
std::string resultsCsvHeader();
void appendResultsRow(std::string& out, const ResultRow& row);

// Why a file could not be written: what to tell the user.
struct WriteFailure {
  enum Kind { Symlink, System } kind;
  std::string detail; // the English errno text for System
};

// Writes `content` to a temporary file beside `path` (created with the user's umask), then renames
// it over `path`, so a failure never leaves half a file. A symlink at `path` is refused, never
// replaced.
std::optional<WriteFailure> writeFileWhole(const std::string& path, std::string_view content);

} // namespace morvel::app
