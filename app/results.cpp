#include "app/results.h"

#include "app/internal.h"
#include "core/posix.h"

#include <cerrno>
#include <map>

namespace morvel::app {

namespace {

// A spreadsheet reads a cell that starts like a formula as one, and would run a name such as
// "=HYPERLINK(...)". A number written "+86 138..." stays a number.
bool looksLikeFormula(std::string_view field) {
  if (field.empty())
    return false;
  const char first = field.front();
  if (first == '=' || first == '@' || first == '\t' || first == '\r')
    return true;
  if (first != '+' && first != '-')
    return false;
  return field.find_first_not_of("0123456789 ", 1) != std::string_view::npos;
}

std::string csvField(std::string_view raw) {
  const std::string guarded = looksLikeFormula(raw) ? "'" + std::string(raw) : std::string(raw);
  const std::string_view field = guarded;
  if (field.find_first_of(",\"\r\n") == std::string_view::npos)
    return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + '"';
}

} // namespace

std::string reasonLine(const Outcome& outcome, std::string_view lang) {
  std::string text(reasonText(outcome.code, lang));
  // A reason that names its detail in place: the field a contact leaves empty.
  if (const auto at = text.find("{{x}}"); at != std::string::npos && !outcome.detail.empty())
    return text.replace(at, 5, "{{" + outcome.detail + "}}");
  return outcome.detail.empty() ? text : text + ": " + outcome.detail;
}

std::string isoLocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out = buf;
  // strftime gives +0800; ISO 8601's extended form wants +08:00.
  if (out.size() >= 5)
    out.insert(out.size() - 2, 1, ':');
  return out;
}

std::string exportFileName(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "morvel-results-%Y%m%d-%H%M%S.csv", &local);
  return buf;
}

std::string resultsCsvHeader() {
  return "\xEF\xBB\xBFname,phone,normalized,status,reason,time\r\n";
}

void appendResultsRow(std::string& out, const ResultRow& row) {
  out += csvField(row.name) + ',' + csvField(row.phone) + ',' + csvField(row.normalized) + ',' +
         std::string(row.status) + ',' + csvField(row.reason) + ',' + csvField(row.time) + "\r\n";
}

std::optional<WriteFailure> writeFileWhole(const std::string& path, std::string_view content) {
  const auto error = posix::replaceFile(path, content);
  if (!error)
    return std::nullopt;
  if (*error == ELOOP)
    return WriteFailure{WriteFailure::Symlink, {}};
  return WriteFailure{WriteFailure::System, posix::errnoText(*error)};
}

} // namespace morvel::app
