#include "contacts/sheet.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <memory>
#include <orcus/config.hpp>
#include <orcus/orcus_ods.hpp>
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/import_interface.hpp>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvel::sheet {
namespace {

namespace iface = orcus::spreadsheet::iface;
using orcus::spreadsheet::col_t;
using orcus::spreadsheet::row_t;

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kEmptyZipMagic = "PK\x05\x06";
// Office files protected by a password are compound documents, not zips.
constexpr std::string_view kCompoundMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kOdsMime = "application/vnd.oasis.opendocument.spreadsheet";
// More entries than any spreadsheet has; listing them must stay quick.
constexpr std::size_t kMaxEntries = 100'000;

bool endsWithNoCase(std::string_view s, std::string_view tail) {
  if (s.size() < tail.size())
    return false;
  s.remove_prefix(s.size() - tail.size());
  return std::equal(s.begin(), s.end(), tail.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::string mib(std::size_t bytes) {
  return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                : std::to_string(bytes) + " bytes";
}

std::string gib(std::size_t bytes) {
  return bytes % (1 << 30) == 0 ? std::to_string(bytes >> 30) + " GiB" : mib(bytes);
}

Error damaged(const std::string& path, std::string_view why) {
  return {"sheet_damaged", path + ": damaged spreadsheet: " + std::string(why)};
}
Error encrypted(const std::string& path) {
  return {"sheet_encrypted", path + ": the spreadsheet is protected by a password"};
}
Error unknown(const std::string& path) {
  return {"sheet_unknown", path + ": not an .xlsx or .ods spreadsheet"};
}
Error unpacksTooLarge(const std::string& path, const Limits& limits) {
  return {"sheet_too_large",
          path + ": the spreadsheet unpacks to more than " + gib(limits.unpackedBytes)};
}

// Thrown from inside the parse to stop it: the error it ends with.
struct Stop {
  Error error;
};

// ---- The archive, before the parse ----------------------------------------------------------

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchivePtr openZip(std::string_view data) {
  ArchivePtr a(archive_read_new());
  if (!a)
    throw std::bad_alloc();
  // The seekable reader takes the sizes from the central directory, as the parser will.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
    return nullptr;
  return a;
}

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unreadable zip archive";
}

struct Entries {
  bool xlsx = false;
  bool ods = false;
  bool encrypted = false;
  bool absoluteTargets = false;
  std::string repacked; // the archive again, when the parser could not read it as it came
};

// The parser finds no part that a relationship names from the archive's root ("/xl/..."), as
// some writers do; the same name relative to the relationship's folder it finds.
std::string relativeTargets(std::string_view name, std::string text) {
  std::string base(name.substr(0, name.find("_rels/")));
  const std::string from = "Target=\"/" + base, to = "Target=\"";
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

constexpr std::string_view kStringsPart = "xl/sharedStrings.xml";
constexpr std::string_view kInlineMark = "t=\"inlineStr\"";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";

struct Part {
  std::string name;
  std::string text;
};

// Rewrites a text in place where each change only shrinks it: what is kept moves down to the
// write position, which never passes the read position.
class ShrinkInPlace {
public:
  explicit ShrinkInPlace(std::string& text) : text_(text) {}
  // Keeps the text up to `to`.
  void keep(std::size_t to) {
    std::memmove(text_.data() + w_, text_.data() + r_, to - r_);
    w_ += to - r_;
    r_ = to;
  }
  // Writes `s` in place of what is skipped; never longer than that.
  void put(std::string_view s) {
    std::memcpy(text_.data() + w_, s.data(), s.size());
    w_ += s.size();
  }
  void skipTo(std::size_t to) { r_ = to; }
  void finish() {
    keep(text_.size());
    text_.resize(w_);
  }

private:
  std::string& text_;
  std::size_t w_ = 0, r_ = 0;
};

// The parser skips a cell that holds its text inline; the same text in the shared strings, from
// index `next` on, it reads. `<is>` holds what `<si>` does.
void inlineToShared(std::string& sheet, std::string& strings, std::size_t& next) {
  constexpr std::string_view kInline = kInlineMark;
  // Each cell only shrinks.
  ShrinkInPlace out(sheet);
  for (std::size_t at, r = 0; (at = sheet.find(kInline, r)) != std::string::npos;) {
    const std::size_t tagEnd = sheet.find('>', at);
    const std::size_t open = sheet.find("<is>", at);
    const std::size_t close = open == std::string::npos ? open : sheet.find("</is>", open);
    if (tagEnd == std::string::npos || sheet[tagEnd - 1] == '/' || open != tagEnd + 1 ||
        close == std::string::npos) {
      out.keep(r = at + kInline.size());
      continue;
    }
    strings += "<si>";
    strings.append(sheet, open + 4, close - open - 4);
    strings += "</si>";
    out.keep(at);
    out.put("t=\"s\"");
    out.skipTo(at + kInline.size());
    out.keep(open);
    out.put("<v>" + std::to_string(next++) + "</v>");
    out.skipTo(r = close + 5);
  }
  out.finish();
}

// The parser skips a merged range's covered cells without counting their columns, which would
// move every later cell of the row left. As empty cells they count, and any value hidden under
// the range is dropped, as it is for the first cell's neighbours in an .xlsx. Rewritten in place:
// each element only shrinks.
void uncover(std::string& content) {
  static constexpr std::string_view kOpen = "<table:covered-table-cell";
  static constexpr std::string_view kClose = "</table:covered-table-cell>";
  static constexpr std::string_view kRepeat = "table:number-columns-repeated=\"";
  ShrinkInPlace out(content);
  for (std::size_t at, r = 0; (at = content.find(kOpen, r)) != std::string::npos;) {
    const std::size_t tagEnd = content.find('>', at);
    if (tagEnd == std::string::npos)
      break;
    std::size_t end = tagEnd + 1;
    if (content[tagEnd - 1] != '/') {
      const std::size_t close = content.find(kClose, tagEnd);
      if (close == std::string::npos)
        break;
      end = close + kClose.size();
    }
    std::string cell = "<table:table-cell";
    const std::string_view tag(content.data() + at, tagEnd - at);
    if (const std::size_t rep = tag.find(kRepeat); rep != std::string_view::npos) {
      const std::size_t quote = tag.find('"', rep + kRepeat.size());
      if (quote != std::string_view::npos)
        cell += " " + std::string(tag.substr(rep, quote + 1 - rep));
    }
    cell += "/>";
    out.keep(at);
    out.put(cell); // shorter than the element it replaces
    out.skipTo(r = end);
  }
  out.finish();
}

bool writeEntry(archive* out, const std::string& name, const std::string& text) {
  std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                 archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(text.size()));
  return archive_write_header(out, entry.get()) == ARCHIVE_OK &&
         archive_write_data(out, text.data(), text.size()) == static_cast<la_ssize_t>(text.size());
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size())
    ++n;
  return n;
}

// Writes the held sheets with their inline texts moved into the shared strings.
bool writeHeld(archive* out, std::vector<Part>& held) {
  Part* strings = nullptr;
  Part* rels = nullptr;
  for (Part& p : held) {
    strings = p.name == kStringsPart ? &p : strings;
    rels = p.name == kWorkbookRels ? &p : rels;
  }
  std::size_t next = strings ? countOf(strings->text, "<si>") + countOf(strings->text, "<si ") : 0;
  const std::size_t first = next;
  static constexpr std::string_view kSstStart =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  // The texts gathered already as the part they may become; reserved as large as the sheets, of
  // which only what is written takes memory, so it is never copied as it grows.
  std::string added(kSstStart);
  std::size_t sheets = 0;
  for (const Part& p : held)
    sheets += p.text.size();
  added.reserve(sheets + 16);
  // Each sheet leaves memory once written.
  for (Part& p : held) {
    if (&p == strings || &p == rels)
      continue;
    inlineToShared(p.text, added, next);
    if (!writeEntry(out, p.name, p.text))
      return false;
    std::string().swap(p.text);
    p.name.clear();
  }
  Part made{std::string(kStringsPart), {}};
  if (next > first) {
    if (strings && strings->text.find("</sst>") != std::string::npos) {
      strings->text.insert(strings->text.rfind("</sst>"),
                           std::string_view(added).substr(kSstStart.size()));
    } else if (!strings && rels && rels->text.find("</Relationships>") != std::string::npos) {
      added += "</sst>";
      made.text = std::move(added);
      rels->text.insert(
          rels->text.rfind("</Relationships>"),
          "<Relationship Id=\"morvelStrings\" Type=\"http://schemas.openxmlformats.org/"
          "officeDocument/2006/relationships/sharedStrings\" "
          "Target=\"sharedStrings.xml\"/>");
    }
  }
  for (const Part* p : {strings, rels}) {
    if (p && !writeEntry(out, p->name, p->text))
      return false;
  }
  return made.text.empty() || writeEntry(out, made.name, made.text);
}

la_ssize_t appendTo(archive*, void* out, const void* data, std::size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

struct WriterCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Reads a small entry's data whole, up to `cap` bytes.
std::string readSmall(archive* a, std::size_t cap) {
  std::string out;
  char buf[4096];
  for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0 && out.size() < cap;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::uint64_t le(std::string_view d, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = v << 8 | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  return v;
}

// The unpacked size of every entry as the central directory gives it, which is what the parser
// trusts and allocates; false when the directory cannot be read.
bool centralSizes(std::string_view d, std::unordered_map<std::string, std::uint64_t>& sizes) {
  if (d.size() < 22)
    return false;
  std::size_t end = d.size() - 22;
  const std::size_t stop = end > 65535 ? end - 65535 : 0;
  while (d.substr(end, 4) != kEmptyZipMagic) {
    if (end == stop)
      return false;
    --end;
  }
  std::uint64_t count = le(d, end + 10, 2);
  std::uint64_t at = le(d, end + 16, 4);
  // Zip64: the real values sit in a record the locator points to.
  if ((count == 0xFFFF || at == 0xFFFFFFFF) && end >= 20 && d.substr(end - 20, 4) == "PK") {
    const std::uint64_t record = le(d, end - 20 + 8, 8);
    if (record + 56 > d.size() || d.substr(record, 4) != "PK")
      return false;
    count = le(d, record + 32, 8);
    at = le(d, record + 48, 8);
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > d.size() || d.substr(at, 4) != "PK")
      return false;
    std::uint64_t size = le(d, at + 24, 4);
    const std::uint64_t nameLength = le(d, at + 28, 2), extra = le(d, at + 30, 2),
                        comment = le(d, at + 32, 2);
    if (at + 46 + nameLength + extra + comment > d.size())
      return false;
    if (size == 0xFFFFFFFF) {
      // The zip64 field holds the unpacked size first.
      std::uint64_t e = at + 46 + nameLength;
      const std::uint64_t eEnd = e + extra;
      for (; e + 4 <= eEnd; e += 4 + le(d, e + 2, 2)) {
        if (le(d, e, 2) == 1 && e + 12 <= eEnd) {
          size = le(d, e + 4, 8);
          break;
        }
      }
    }
    sizes[std::string(d.substr(at + 46, nameLength))] = size;
    at += 46 + nameLength + extra + comment;
  }
  return true;
}

// Lists the entries by their headers, refusing what would unpack too far before anything is
// inflated, then inflates every entry once, counting the bytes it really gives: headers can lie.
Result<Entries> checkArchive(std::string_view data, const std::string& path, const Limits& limits) {
  Entries found;
  std::unordered_map<std::string, std::uint64_t> sizes;
  if (!centralSizes(data, sizes))
    return Result<Entries>::fail(damaged(path, "unreadable zip archive"));
  if (sizes.size() > kMaxEntries)
    return Result<Entries>::fail(damaged(path, "more than 100000 entries"));
  std::uint64_t claimed = 0;
  for (const auto& [name, size] : sizes) {
    claimed += std::min<std::uint64_t>(size, std::uint64_t{1} << 40);
    if (claimed > limits.unpackedBytes)
      return Result<Entries>::fail(unpacksTooLarge(path, limits));
  }
  {
    ArchivePtr a = openZip(data);
    if (!a)
      return Result<Entries>::fail(damaged(path, "unreadable zip archive"));
    std::size_t declared = 0;
    std::size_t count = 0;
    archive_entry* entry = nullptr;
    for (int r; (r = archive_read_next_header(a.get(), &entry)) != ARCHIVE_EOF;) {
      if (r < ARCHIVE_WARN)
        return Result<Entries>::fail(damaged(path, archiveError(a.get())));
      if (++count > kMaxEntries)
        return Result<Entries>::fail(damaged(path, "more than 100000 entries"));
      if (archive_entry_is_encrypted(entry))
        found.encrypted = true;
      const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
      declared += static_cast<std::size_t>(std::max<la_int64_t>(size, 0));
      if (declared > limits.unpackedBytes)
        return Result<Entries>::fail(unpacksTooLarge(path, limits));
      const std::string_view name =
          archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      if (name == "xl/workbook.xml")
        found.xlsx = true;
      if (found.encrypted)
        continue;
      if (name == "mimetype" && readSmall(a.get(), 256).starts_with(kOdsMime))
        found.ods = true;
      if (name == "META-INF/manifest.xml" &&
          readSmall(a.get(), 1 << 20).find("encryption-data") != std::string::npos)
        found.encrypted = true;
      if (name.ends_with(".rels") &&
          readSmall(a.get(), 1 << 20).find("Target=\"/") != std::string::npos)
        found.absoluteTargets = true;
    }
  }
  if (found.encrypted)
    return Result<Entries>::fail(encrypted(path));
  if (!found.xlsx && !found.ods)
    return Result<Entries>::fail(unknown(path));

  // Repacked when the parser could not read the archive as it came: found before, or found while
  // unpacking (a sheet of inline texts), in which case it is unpacked once more.
  bool inlineSeen = false;
  for (bool repack = (found.absoluteTargets && found.xlsx) || found.ods;; repack = true) {
    ArchivePtr a = openZip(data);
    if (!a)
      return Result<Entries>::fail(damaged(path, "unreadable zip archive"));
    std::unique_ptr<archive, WriterCloser> out;
    if (repack) {
      // Packed quickly: held unpacked beside the parser's own copy, it would double the import's
      // memory.
      out.reset(archive_write_new());
      if (!out || archive_write_set_format_zip(out.get()) != ARCHIVE_OK ||
          archive_write_set_options(out.get(), "zip:compression-level=1") != ARCHIVE_OK ||
          archive_write_set_bytes_in_last_block(out.get(), 1) != ARCHIVE_OK ||
          archive_write_open(out.get(), &found.repacked, nullptr, appendTo, nullptr) != ARCHIVE_OK)
        throw std::bad_alloc();
    }
    std::size_t total = 0;
    std::vector<char> buf(1 << 16);
    std::string whole;
    std::vector<Part> held;
    std::string carry;
    archive_entry* entry = nullptr;
    for (int r; (r = archive_read_next_header(a.get(), &entry)) != ARCHIVE_EOF;) {
      if (r < ARCHIVE_WARN)
        return Result<Entries>::fail(damaged(path, archiveError(a.get())));
      const char* entryName = archive_entry_pathname(entry);
      const auto claim = sizes.find(entryName ? entryName : "");
      const la_int64_t declared =
          claim == sizes.end() ? -1 : static_cast<la_int64_t>(claim->second);
      la_int64_t got = 0;
      whole.clear();
      carry.clear();
      if (out && declared > 0)
        whole.reserve(static_cast<std::size_t>(declared));
      for (la_ssize_t n; (n = archive_read_data(a.get(), buf.data(), buf.size())) != 0;) {
        if (n < 0)
          return Result<Entries>::fail(damaged(path, archiveError(a.get())));
        got += n;
        total += static_cast<std::size_t>(n);
        if (total > limits.unpackedBytes)
          return Result<Entries>::fail(unpacksTooLarge(path, limits));
        if (declared >= 0 && got > declared)
          return Result<Entries>::fail(
              damaged(path, "an entry unpacks to more than its header says"));
        if (out) {
          whole.append(buf.data(), static_cast<std::size_t>(n));
        } else if (found.xlsx && !inlineSeen) {
          // The mark may straddle two reads.
          carry.append(buf.data(), static_cast<std::size_t>(std::min<la_ssize_t>(n, 32)));
          inlineSeen =
              carry.find(kInlineMark) != std::string::npos ||
              std::string_view(buf.data(), static_cast<std::size_t>(n)).find(kInlineMark) !=
                  std::string_view::npos;
          carry.assign(buf.data() + (n > 32 ? n - 32 : 0),
                       static_cast<std::size_t>(std::min<la_ssize_t>(n, 32)));
        }
      }
      if (!out)
        continue;
      std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      if (name.ends_with(".rels"))
        whole = relativeTargets(name, std::move(whole));
      if (found.ods && name == "content.xml")
        uncover(whole);
      // The sheets and the parts that name their strings are written last, once all are known.
      if (name == kStringsPart || name == kWorkbookRels ||
          (name.starts_with("xl/worksheets/") && name.ends_with(".xml"))) {
        held.push_back({std::move(name), std::move(whole)});
        continue;
      }
      if (!writeEntry(out.get(), name, whole))
        return Result<Entries>::fail(damaged(path, archiveError(out.get())));
    }
    if (out) {
      if (!writeHeld(out.get(), held) || archive_write_close(out.get()) != ARCHIVE_OK)
        return Result<Entries>::fail(damaged(path, archiveError(out.get())));
    }
    if (repack || !inlineSeen)
      break;
  }
  return Result<Entries>::ok(std::move(found));
}

// ---- The cells, as the parser hands them over -----------------------------------------------

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string dateText(std::int64_t y, unsigned m, unsigned d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// A number format shows a date when, outside quotes, escapes and brackets, it has a day or a year.
bool isDateCode(std::string_view code) {
  bool quoted = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted) {
      quoted = c != '"';
      continue;
    }
    switch (c) {
    case '"':
      quoted = true;
      break;
    case '\\':
    case '_':
    case '*':
      ++i;
      break;
    case '[':
      while (i < code.size() && code[i] != ']')
        ++i;
      break;
    case 'd':
    case 'D':
    case 'y':
    case 'Y':
      return true;
    default:
      break;
    }
  }
  return false;
}

// The built-in number formats that show dates.
bool isBuiltinDate(std::size_t id) {
  return (id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 31) || (id >= 34 && id <= 36) ||
         (id >= 50 && id <= 58);
}

class Sheet;

class SharedStrings final : public iface::import_shared_strings {
public:
  std::string_view at(std::size_t i) const {
    if (i + 1 >= ends_.size())
      return {};
    return std::string_view(pool_).substr(ends_[i], ends_[i + 1] - ends_[i]);
  }
  std::size_t append(std::string_view s) override {
    pool_.append(s);
    ends_.push_back(pool_.size());
    return ends_.size() - 2;
  }
  std::size_t add(std::string_view s) override { return append(s); }
  void clear() {
    std::string().swap(pool_);
    std::vector<std::size_t>{0}.swap(ends_);
  }
  void set_segment_font(std::size_t) override {}
  void set_segment_bold(bool) override {}
  void set_segment_italic(bool) override {}
  void set_segment_font_name(std::string_view) override {}
  void set_segment_font_size(double) override {}
  void set_segment_font_color(orcus::spreadsheet::color_elem_t, orcus::spreadsheet::color_elem_t,
                              orcus::spreadsheet::color_elem_t,
                              orcus::spreadsheet::color_elem_t) override {}
  void append_segment(std::string_view s) override { segments_.append(s); }
  std::size_t commit_segments() override {
    const std::size_t i = append(segments_);
    segments_.clear();
    return i;
  }

private:
  std::string pool_;
  std::vector<std::size_t> ends_{0};
  std::string segments_;
};

// Only which cell formats show dates.
class Styles final : public iface::import_styles {
public:
  bool isDateFormat(std::size_t xf) const { return xf < xfDates_.size() && xfDates_[xf]; }

  void set_number_format_identifier(std::size_t id) override { formatId_ = id; }
  void set_number_format_code(std::string_view s) override { formatCode_ = s; }
  std::size_t commit_number_format() override {
    if (isDateCode(formatCode_))
      dateFormats_.push_back(formatId_);
    formatCode_.clear();
    return dateFormats_.size();
  }
  void set_xf_number_format(std::size_t id) override { xfFormat_ = id; }
  std::size_t commit_cell_xf() override {
    const bool date =
        isBuiltinDate(xfFormat_) ||
        std::find(dateFormats_.begin(), dateFormats_.end(), xfFormat_) != dateFormats_.end();
    xfDates_.push_back(date);
    xfFormat_ = 0;
    return xfDates_.size() - 1;
  }
  std::size_t commit_cell_style_xf() override { return 0; }
  std::size_t commit_dxf() override { return 0; }

  void set_font_count(std::size_t) override {}
  void set_font_bold(bool) override {}
  void set_font_italic(bool) override {}
  void set_font_name(std::string_view) override {}
  void set_font_size(double) override {}
  void set_font_underline(orcus::spreadsheet::underline_t) override {}
  void set_font_underline_width(orcus::spreadsheet::underline_width_t) override {}
  void set_font_underline_mode(orcus::spreadsheet::underline_mode_t) override {}
  void set_font_underline_type(orcus::spreadsheet::underline_type_t) override {}
  void set_font_underline_color(orcus::spreadsheet::color_elem_t, orcus::spreadsheet::color_elem_t,
                                orcus::spreadsheet::color_elem_t,
                                orcus::spreadsheet::color_elem_t) override {}
  void set_font_color(orcus::spreadsheet::color_elem_t, orcus::spreadsheet::color_elem_t,
                      orcus::spreadsheet::color_elem_t, orcus::spreadsheet::color_elem_t) override {
  }
  void set_strikethrough_style(orcus::spreadsheet::strikethrough_style_t) override {}
  void set_strikethrough_type(orcus::spreadsheet::strikethrough_type_t) override {}
  void set_strikethrough_width(orcus::spreadsheet::strikethrough_width_t) override {}
  void set_strikethrough_text(orcus::spreadsheet::strikethrough_text_t) override {}
  std::size_t commit_font() override { return 0; }
  void set_fill_count(std::size_t) override {}
  void set_fill_pattern_type(orcus::spreadsheet::fill_pattern_t) override {}
  void set_fill_fg_color(orcus::spreadsheet::color_elem_t, orcus::spreadsheet::color_elem_t,
                         orcus::spreadsheet::color_elem_t,
                         orcus::spreadsheet::color_elem_t) override {}
  void set_fill_bg_color(orcus::spreadsheet::color_elem_t, orcus::spreadsheet::color_elem_t,
                         orcus::spreadsheet::color_elem_t,
                         orcus::spreadsheet::color_elem_t) override {}
  std::size_t commit_fill() override { return 0; }
  void set_border_count(std::size_t) override {}
  void set_border_style(orcus::spreadsheet::border_direction_t,
                        orcus::spreadsheet::border_style_t) override {}
  void set_border_color(orcus::spreadsheet::border_direction_t, orcus::spreadsheet::color_elem_t,
                        orcus::spreadsheet::color_elem_t, orcus::spreadsheet::color_elem_t,
                        orcus::spreadsheet::color_elem_t) override {}
  void set_border_width(orcus::spreadsheet::border_direction_t, double,
                        orcus::length_unit_t) override {}
  std::size_t commit_border() override { return 0; }
  void set_cell_hidden(bool) override {}
  void set_cell_locked(bool) override {}
  void set_cell_print_content(bool) override {}
  void set_cell_formula_hidden(bool) override {}
  std::size_t commit_cell_protection() override { return 0; }
  void set_number_format_count(std::size_t) override {}
  void set_cell_xf_count(std::size_t) override {}
  void set_cell_style_xf_count(std::size_t) override {}
  void set_dxf_count(std::size_t) override {}
  void set_xf_font(std::size_t) override {}
  void set_xf_fill(std::size_t) override {}
  void set_xf_border(std::size_t) override {}
  void set_xf_protection(std::size_t) override {}
  void set_xf_style_xf(std::size_t) override {}
  void set_xf_apply_alignment(bool) override {}
  void set_xf_horizontal_alignment(orcus::spreadsheet::hor_alignment_t) override {}
  void set_xf_vertical_alignment(orcus::spreadsheet::ver_alignment_t) override {}
  void set_cell_style_count(std::size_t) override {}
  void set_cell_style_name(std::string_view) override {}
  void set_cell_style_xf(std::size_t) override {}
  void set_cell_style_builtin(std::size_t) override {}
  void set_cell_style_parent_name(std::string_view) override {}
  std::size_t commit_cell_style() override { return 0; }

private:
  std::size_t formatId_ = 0;
  std::string formatCode_;
  std::vector<std::size_t> dateFormats_;
  std::size_t xfFormat_ = 0;
  std::vector<bool> xfDates_;
};

class Settings final : public iface::import_global_settings {
public:
  // Day numbers count from this date: 1899-12-30 unless the workbook says 1904.
  std::int64_t originDays = daysFromCivil(1899, 12, 30);

  void set_origin_date(int year, int month, int day) override {
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31)
      originDays = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  }
  void set_default_formula_grammar(orcus::spreadsheet::formula_grammar_t g) override {
    grammar_ = g;
  }
  orcus::spreadsheet::formula_grammar_t get_default_formula_grammar() const override {
    return grammar_;
  }
  void set_character_set(orcus::character_set_t) override {}

private:
  orcus::spreadsheet::formula_grammar_t grammar_ = orcus::spreadsheet::formula_grammar_t::unknown;
};

// 16 bytes: the cells' text stays within Limits::unpackedBytes, far below 4 GiB.
struct Cell {
  row_t row;
  col_t col;
  std::uint32_t begin;
  std::uint32_t end;
};

struct Range {
  row_t firstRow, lastRow;
  col_t firstCol, lastCol;
};

// The cells of the first sheet as text, in the order they come.
class Cells {
public:
  Cells(const Limits& limits, const std::string& path, const SharedStrings& strings,
        const Styles& styles, const Settings& settings)
      : limits_(limits), path_(path), strings_(strings), styles_(styles), settings_(settings) {}

  void text(row_t row, col_t col, std::string_view s) {
    if (row < 0 || col < 0)
      return;
    if (cells_.size() >= limits_.cells)
      throw Stop{tooManyCells()};
    if (s.empty()) {
      // An empty cell written over an earlier one empties it.
      cells_.push_back({row, col, size(), size()});
      return;
    }
    if (row > lastRow_) {
      lastRow_ = row;
      if (++rows_ > limits_.rows)
        throw Stop{{"sheet_too_large", path_ + ": the sheet holds more than " +
                                           std::to_string(limits_.rows) + " rows"}};
    }
    if (bytes_.size() + s.size() > limits_.unpackedBytes)
      throw Stop{unpacksTooLarge(path_, limits_)};
    const std::size_t begin = bytes_.size();
    bytes_.append(s);
    cells_.push_back({row, col, static_cast<std::uint32_t>(begin), size()});
  }

  void sharedString(row_t row, col_t col, std::size_t index) { text(row, col, strings_.at(index)); }

  void number(row_t row, col_t col, double value) {
    text(row, col, numberText(value));
    last_ = {row, col, value, cells_.size() - 1};
    if (pendingXf_.row == row && pendingXf_.col == col)
      format(row, col, pendingXf_.xf);
  }

  void date(row_t row, col_t col, int year, int month, int day) {
    text(row, col, dateText(year, static_cast<unsigned>(month), static_cast<unsigned>(day)));
  }

  // Which numbers show as dates is known once the styles are read, which may be after the
  // sheet; the format itself may come before or after its number.
  void format(row_t row, col_t col, std::size_t xf) {
    if (xf == 0)
      return;
    if (last_.row != row || last_.col != col) {
      pendingXf_ = {row, col, xf};
      return;
    }
    formatted_.push_back({last_.cell, last_.value, xf});
    last_.row = -1;
  }
  void fillDown(row_t row, col_t col, row_t count) {
    auto it = std::find_if(cells_.rbegin(), cells_.rend(),
                           [&](const Cell& c) { return c.row == row && c.col == col; });
    if (it == cells_.rend() || count <= 0)
      return;
    const std::string value = bytes_.substr(it->begin, it->end - it->begin);
    for (row_t r = 1; r <= count; ++r)
      text(row + r, col, value);
  }

  void merge(const Range& r) { merged_.push_back(r); }

  Result<ContactList> finish() {
    for (const Formatted& f : formatted_) {
      if (!styles_.isDateFormat(f.xf) || !(f.value >= 0 && f.value < 3e6))
        continue;
      auto days = static_cast<std::int64_t>(std::floor(f.value));
      // The 1900 system counts a 29 February 1900 that never was.
      if (settings_.originDays == daysFromCivil(1899, 12, 30) && days < 60)
        ++days;
      std::int64_t y = 0;
      unsigned m = 0, d = 0;
      civilFromDays(settings_.originDays + days, y, m, d);
      Cell& cell = cells_[f.cell];
      cell.begin = size();
      bytes_ += dateText(y, m, d);
      cell.end = size();
    }
    const auto before = [](const Cell& a, const Cell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    };
    // Sheets come in order; sorting would cost as much memory again as the cells.
    if (!std::is_sorted(cells_.begin(), cells_.end(), before))
      std::stable_sort(cells_.begin(), cells_.end(), before);
    // A cell written twice keeps its last value; a merged range only its top-left cell.
    std::vector<Cell>& kept = cells_;
    std::size_t k = 0;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      const Cell c = cells_[i];
      if (i + 1 < cells_.size() && cells_[i + 1].row == c.row && cells_[i + 1].col == c.col)
        continue;
      if (c.begin == c.end || covered(c))
        continue;
      kept[k++] = c;
    }
    kept.resize(k);
    std::size_t rows = 0;
    std::size_t columns = 2;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      rows += i == 0 || kept[i].row != kept[i - 1].row;
      columns = std::max(columns, static_cast<std::size_t>(kept[i].col) + 1);
    }
    if (rows * columns > limits_.cells)
      return Result<ContactList>::fail(tooManyCells());

    ContactList list(columns);
    list.reserve(rows, bytes_.size());
    std::vector<std::string_view> row(columns);
    for (std::size_t i = 0; i < kept.size();) {
      std::fill(row.begin(), row.end(), std::string_view{});
      std::size_t j = i;
      for (; j < kept.size() && kept[j].row == kept[i].row; ++j)
        row[kept[j].col] =
            std::string_view(bytes_).substr(kept[j].begin, kept[j].end - kept[j].begin);
      list.add(row);
      i = j;
    }
    return Result<ContactList>::ok(std::move(list));
  }

private:
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

  Error tooManyCells() const {
    return {"sheet_too_large",
            path_ + ": the sheet holds more than " + std::to_string(limits_.cells) + " cells"};
  }

  bool covered(const Cell& c) const {
    return std::any_of(merged_.begin(), merged_.end(), [&](const Range& r) {
      return c.row >= r.firstRow && c.row <= r.lastRow && c.col >= r.firstCol &&
             c.col <= r.lastCol && (c.row != r.firstRow || c.col != r.firstCol);
    });
  }

  const Limits& limits_;
  const std::string& path_;
  const SharedStrings& strings_;
  const Styles& styles_;
  const Settings& settings_;
  std::string bytes_;
  std::vector<Cell> cells_;
  std::vector<Range> merged_;
  std::size_t rows_ = 0;
  row_t lastRow_ = -1;
  struct {
    row_t row = -1;
    col_t col = -1;
    double value = 0;
    std::size_t cell = 0;
  } last_;
  struct Formatted {
    std::size_t cell;
    double value;
    std::size_t xf;
  };
  std::vector<Formatted> formatted_;
  struct {
    row_t row = -1;
    col_t col = -1;
    std::size_t xf = 0;
  } pendingXf_;
};

class Formula final : public iface::import_formula {
public:
  explicit Formula(Cells& cells) : cells_(cells) {}
  void set_position(row_t row, col_t col) override {
    row_ = row;
    col_ = col;
    kind_ = Kind::None;
  }
  void set_formula(orcus::spreadsheet::formula_grammar_t, std::string_view) override {}
  void set_shared_formula_index(std::size_t) override {}
  void set_result_string(std::string_view value) override {
    kind_ = Kind::Text;
    text_ = value;
  }
  void set_result_value(double value) override {
    kind_ = Kind::Number;
    value_ = value;
  }
  void set_result_bool(bool value) override {
    kind_ = Kind::Text;
    text_ = value ? "TRUE" : "FALSE";
  }
  void set_result_empty() override { kind_ = Kind::None; }
  void commit() override {
    if (kind_ == Kind::Text)
      cells_.text(row_, col_, text_);
    else if (kind_ == Kind::Number)
      cells_.number(row_, col_, value_);
    kind_ = Kind::None;
  }

private:
  enum class Kind { None, Text, Number };
  Cells& cells_;
  row_t row_ = 0;
  col_t col_ = 0;
  Kind kind_ = Kind::None;
  std::string text_;
  double value_ = 0;
};

class ArrayFormula final : public iface::import_array_formula {
public:
  explicit ArrayFormula(Cells& cells) : cells_(cells) {}
  void set_range(const orcus::spreadsheet::range_t&) override {}
  void set_formula(orcus::spreadsheet::formula_grammar_t, std::string_view) override {}
  void set_result_string(row_t row, col_t col, std::string_view value) override {
    cells_.text(row, col, value);
  }
  void set_result_value(row_t row, col_t col, double value) override {
    cells_.number(row, col, value);
  }
  void set_result_bool(row_t row, col_t col, bool value) override {
    cells_.text(row, col, value ? "TRUE" : "FALSE");
  }
  void set_result_empty(row_t, col_t) override {}
  void commit() override {}

private:
  Cells& cells_;
};

class Properties final : public iface::import_sheet_properties {
public:
  explicit Properties(Cells& cells) : cells_(cells) {}
  void set_column_width(col_t, double, orcus::length_unit_t) override {}
  void set_column_hidden(col_t, bool) override {}
  void set_row_height(row_t, double, orcus::length_unit_t) override {}
  void set_row_hidden(row_t, bool) override {}
  void set_merge_cell_range(const orcus::spreadsheet::range_t& r) override {
    cells_.merge({r.first.row, r.last.row, r.first.column, r.last.column});
  }

private:
  Cells& cells_;
};

// The first sheet writes into the cells; any later one goes nowhere.
class SheetSink final : public iface::import_sheet {
public:
  SheetSink(Cells& cells, bool first)
      : cells_(first ? &cells : nullptr), formula_(cells), array_(cells), properties_(cells) {}

  iface::import_formula* get_formula() override { return cells_ ? &formula_ : nullptr; }
  iface::import_array_formula* get_array_formula() override { return cells_ ? &array_ : nullptr; }
  iface::import_sheet_properties* get_sheet_properties() override {
    return cells_ ? &properties_ : nullptr;
  }
  void set_auto(row_t row, col_t col, std::string_view s) override {
    if (cells_)
      cells_->text(row, col, s);
  }
  void set_string(row_t row, col_t col, orcus::spreadsheet::string_id_t i) override {
    if (cells_)
      cells_->sharedString(row, col, i);
  }
  void set_value(row_t row, col_t col, double value) override {
    if (cells_)
      cells_->number(row, col, value);
  }
  void set_bool(row_t row, col_t col, bool value) override {
    if (cells_)
      cells_->text(row, col, value ? "TRUE" : "FALSE");
  }
  void set_date_time(row_t row, col_t col, int year, int month, int day, int, int,
                     double) override {
    if (cells_)
      cells_->date(row, col, year, month, day);
  }
  void set_format(row_t row, col_t col, std::size_t xf) override {
    if (cells_)
      cells_->format(row, col, xf);
  }
  void set_format(row_t, col_t, row_t, col_t, std::size_t) override {}
  void fill_down_cells(row_t row, col_t col, row_t count) override {
    if (cells_)
      cells_->fillDown(row, col, count);
  }
  orcus::spreadsheet::range_size_t get_sheet_size() const override { return {1048576, 16384}; }

private:
  Cells* cells_;
  Formula formula_;
  ArrayFormula array_;
  Properties properties_;
};

// Cell addresses as A1, $A$1, Sheet1!A1 or Sheet1.A1, and ranges of two joined by ":".
class Resolver final : public iface::import_reference_resolver {
public:
  orcus::spreadsheet::src_address_t resolve_address(std::string_view s) override {
    if (const auto cut = s.find_last_of("!."); cut != std::string_view::npos)
      s.remove_prefix(cut + 1);
    orcus::spreadsheet::src_address_t at{0, 0, 0};
    std::size_t i = 0;
    const auto dollar = [&] { i += i < s.size() && s[i] == '$'; };
    dollar();
    std::int64_t col = 0, row = 0;
    std::size_t letters = 0, digits = 0;
    for (; i < s.size() && letters < 4; ++i, ++letters) {
      const char c = static_cast<char>(s[i] & ~0x20);
      if (c < 'A' || c > 'Z')
        break;
      col = col * 26 + (c - 'A' + 1);
    }
    dollar();
    for (; i < s.size() && digits < 8 && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      row = row * 10 + (s[i] - '0');
    if (letters == 0 || digits == 0 || row == 0 || i != s.size())
      throw std::invalid_argument("a cell address that is not one: " + std::string(s));
    at.row = static_cast<row_t>(row - 1);
    at.column = static_cast<col_t>(col - 1);
    return at;
  }
  orcus::spreadsheet::src_range_t resolve_range(std::string_view s) override {
    const auto colon = s.find(':');
    const auto first = resolve_address(s.substr(0, colon));
    return {first, colon == std::string_view::npos ? first : resolve_address(s.substr(colon + 1))};
  }
};

class Factory final : public iface::import_factory {
public:
  Factory(const Limits& limits, const std::string& path)
      : cells_(limits, path, strings_, styles_, settings_), first_(cells_, true),
        rest_(cells_, false) {}

  iface::import_global_settings* get_global_settings() override { return &settings_; }
  iface::import_shared_strings* get_shared_strings() override { return &strings_; }
  iface::import_styles* get_styles() override { return &styles_; }
  iface::import_reference_resolver*
  get_reference_resolver(orcus::spreadsheet::formula_ref_context_t) override {
    return &resolver_;
  }
  iface::import_sheet* append_sheet(orcus::spreadsheet::sheet_t index,
                                    std::string_view name) override {
    if (index == 0)
      firstName_ = name;
    return get_sheet(index);
  }
  iface::import_sheet* get_sheet(std::string_view name) override {
    return name == firstName_ ? static_cast<iface::import_sheet*>(&first_) : &rest_;
  }
  iface::import_sheet* get_sheet(orcus::spreadsheet::sheet_t index) override {
    return index == 0 ? static_cast<iface::import_sheet*>(&first_) : &rest_;
  }
  void finalize() override {}

  Cells& cells() { return cells_; }
  void dropStrings() { strings_.clear(); }

private:
  SharedStrings strings_;
  Styles styles_;
  Settings settings_;
  Resolver resolver_;
  Cells cells_;
  SheetSink first_;
  SheetSink rest_;
  std::string firstName_;
};

} // namespace

bool namedLikeSheet(std::string_view path) {
  return endsWithNoCase(path, ".xlsx") || endsWithNoCase(path, ".ods");
}

Format formatOf(std::string_view head, std::string_view path) {
  if (head.starts_with(kZipMagic) || head.starts_with(kEmptyZipMagic))
    return Format::Zip;
  if (head.starts_with(kCompoundMagic) || namedLikeSheet(path))
    return Format::Refused;
  return Format::Text;
}

Error fileTooLarge(const std::string& path, const Limits& limits) {
  return {"file_too_large", path + ": the file is larger than " + mib(limits.fileBytes)};
}

Error refusal(std::string_view data, const std::string& path) {
  // The stream that holds a protected workbook, named in UTF-16.
  static constexpr char kEncrypted[] = "E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e";
  if (data.starts_with(kCompoundMagic) &&
      data.find(std::string_view(kEncrypted, sizeof kEncrypted - 1)) != std::string_view::npos)
    return encrypted(path);
  return unknown(path);
}

// The readers turn a cell's text into a double themselves and may land an ulp or two off (Excel's
// "4.47700900002E+11" arrives as 447700900002.00006): the shortest text within a few ulps of the
// value is the one the file held, and an integer there is written as its digits.
std::string numberText(double value) {
  if (!std::isfinite(value))
    return {};
  if (value == 0)
    return "0";
  const double magnitude = std::fabs(value);
  const double tolerance = 4 * (std::nextafter(magnitude, INFINITY) - magnitude);
  char buf[400];
  const double nearest = std::round(value);
  if (std::fabs(value - nearest) <= tolerance) {
    const auto r = std::to_chars(buf, buf + sizeof buf, nearest == 0 ? 0.0 : nearest,
                                 std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  for (int precision = 1; precision < 17; ++precision) {
    const auto r =
        std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
    double back = 0;
    std::from_chars(buf, r.ptr, back);
    if (std::fabs(back - value) <= tolerance)
      return std::string(buf, r.ptr);
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

Result<ContactList> read(std::string_view data, const std::string& path, const Limits& limits) {
  if (data.size() > limits.fileBytes)
    return Result<ContactList>::fail(fileTooLarge(path, limits));
  auto entries = checkArchive(data, path, limits);
  if (entries.error)
    return Result<ContactList>::fail(std::move(*entries.error));
  if (!entries.value.repacked.empty())
    data = entries.value.repacked;
  Factory factory(limits, path);
  try {
    if (entries.value.xlsx) {
      orcus::orcus_xlsx filter(&factory);
      filter.read_stream(data);
    } else {
      orcus::orcus_ods filter(&factory);
      filter.read_stream(data);
    }
  } catch (const Stop& stop) {
    return Result<ContactList>::fail(stop.error);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Result<ContactList>::fail(damaged(path, e.what()));
  }
  factory.dropStrings();
  // The parser frees much in small pieces that the allocator would otherwise keep while the list
  // is built.
  ::malloc_trim(0);
  return factory.cells().finish();
}

} // namespace morvel::sheet
