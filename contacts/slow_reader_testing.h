#pragma once

// A slow reader of contact lists, written the plain way: one line at a time, each line copied,
// no lookahead. Tests and the fuzz target hold the fast parser to its results.

#include "contacts/contacts.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::reference {

// A parsed list as owned contacts, to hold against the slow reader's.
inline std::vector<Contact> contactsOf(const ContactList& list) {
  return {list.begin(), list.end()};
}

// Every field of every row, to hold against the slow reader's records.
inline std::vector<std::vector<std::string>> rowsOf(const ContactList& list) {
  std::vector<std::vector<std::string>> rows(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = 0; j < list.columns(); ++j)
      rows[i].emplace_back(list.field(i, j));
  }
  return rows;
}

class SlowReader {
public:
  explicit SlowReader(std::string_view in) : in_(in) {
    if (in_.substr(0, 3) == "\xEF\xBB\xBF")
      in_.remove_prefix(3);
  }

  // Contacts, or the error text in `error`.
  std::vector<Contact> readAll(std::string& error) {
    std::vector<Contact> out;
    for (const auto& r : readRecords(error))
      out.push_back({r[0], r[1]});
    return out;
  }

  // The records that make contacts, every field of each, or the error text in `error`.
  std::vector<std::vector<std::string>> readRecords(std::string& error) {
    std::vector<std::vector<std::string>> records;
    std::size_t expected = 0;
    for (;;) {
      std::vector<std::string> fields;
      std::int64_t start = 0;
      if (!readRecord(fields, start, error))
        return {};
      if (fields.empty())
        break;
      if (expected == 0) {
        expected = fields.size();
      } else if (fields.size() != expected) {
        error = "record on line " + std::to_string(start) + ": wrong number of fields";
        return {};
      }
      if (fields.size() >= 2)
        records.push_back(std::move(fields));
    }
    return records;
  }

private:
  // One line with its LF, CRLF turned into LF, a CR at the very end dropped; false when nothing
  // was left to read. Every call counts a line.
  bool readLine(std::string& line) {
    ++lines_;
    line.clear();
    if (off_ >= in_.size())
      return false;
    std::size_t lf = in_.find('\n', off_);
    std::size_t stop = lf == std::string_view::npos ? in_.size() : lf + 1;
    line = std::string(in_.substr(off_, stop - off_));
    off_ = stop;
    if (lf == std::string_view::npos && line.back() == '\r')
      line.pop_back();
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
      line.erase(line.size() - 2, 1);
    return true;
  }

  bool fail(std::string& error, std::int64_t start, std::int64_t line, std::int64_t col,
            const char* what) {
    error.clear();
    if (start != line)
      error = "record on line " + std::to_string(start) + "; ";
    error += "parse error on line " + std::to_string(line) + ", column " + std::to_string(col) +
             ": " + what;
    return false;
  }

  // Leaves `fields` empty at the end of the input.
  bool readRecord(std::vector<std::string>& fields, std::int64_t& start, std::string& error) {
    std::string line;
    for (;;) {
      if (!readLine(line))
        return true;
      if (!line.empty() && line != "\n")
        break;
    }
    start = lines_;
    std::int64_t posLine = lines_;
    std::int64_t col = 1;
    for (;;) {
      if (line.empty() || line[0] != '"') {
        std::size_t comma = line.find(',');
        std::string field = line.substr(0, comma);
        if (comma == std::string::npos && !field.empty() && field.back() == '\n')
          field.pop_back();
        if (std::size_t q = field.find('"'); q != std::string::npos)
          return fail(error, start, lines_, col + static_cast<std::int64_t>(q),
                      "bare \" in non-quoted-field");
        fields.push_back(field);
        if (comma == std::string::npos)
          return true;
        line.erase(0, comma + 1);
        col += static_cast<std::int64_t>(comma) + 1;
        continue;
      }
      line.erase(0, 1);
      col += 1;
      std::string field;
      for (;;) {
        std::size_t q = line.find('"');
        if (q != std::string::npos) {
          field += line.substr(0, q);
          line.erase(0, q + 1);
          col += static_cast<std::int64_t>(q) + 1;
          if (!line.empty() && line[0] == '"') {
            field += '"';
            line.erase(0, 1);
            col += 1;
          } else if (!line.empty() && line[0] == ',') {
            line.erase(0, 1);
            col += 1;
            fields.push_back(field);
            break;
          } else if (line.empty() || line == "\n") {
            fields.push_back(field);
            return true;
          } else {
            return fail(error, start, lines_, col - 1, "extraneous or missing \" in quoted-field");
          }
        } else if (!line.empty()) {
          field += line;
          col += static_cast<std::int64_t>(line.size());
          readLine(line);
          if (!line.empty()) {
            ++posLine;
            col = 1;
          }
        } else {
          return fail(error, start, posLine, col, "extraneous or missing \" in quoted-field");
        }
      }
    }
  }

  std::string_view in_;
  std::size_t off_ = 0;
  std::int64_t lines_ = 0;
};

} // namespace morvel::reference
