#include "phones/phones.h"

#include "phones/numbering.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <mutex>
#include <new>
#include <numeric>
#include <thread>

namespace morvel::phones {

// A list may hold a million of them.
static_assert(sizeof(Checked) <= 24);

namespace {

// No number is this long, and a longer field costs no time.
constexpr std::size_t kMaxField = 64;
constexpr char32_t kBad = 0xFFFFFFFF;

// The code point at s[i], i moved past it; kBad for bytes that are not UTF-8.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t n = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 1, c = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2, c = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3, c = b & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + n >= s.size())
    return kBad;
  for (std::size_t k = 1; k <= n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80)
      return kBad;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return kBad;
  i += n + 1;
  return c;
}

bool isSpace(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// What people and programs put between digits without meaning anything by it: spaces, dashes,
// dots, brackets (also in their full-width forms, which Chinese input methods type), and the
// invisible direction and format marks that text copied from chats and right-to-left pages holds.
bool isFiller(char32_t c) {
  if (isSpace(c))
    return true;
  switch (c) {
  case '-':
  case '.':
  case '(':
  case ')':
  case '[':
  case ']':
  case 0x00AD: // soft hyphen
  case 0x061C: // Arabic letter mark
  case 0x200B: // zero-width space
  case 0x2060: // word joiner
  case 0x2212: // minus sign
  case 0x2E3A:
  case 0x2E3B:
  case 0xFE58:
  case 0xFE63:
  case 0xFEFF:
  case 0xFF08: // full-width ( ) - . [ ]
  case 0xFF09:
  case 0xFF0D:
  case 0xFF0E:
  case 0xFF3B:
  case 0xFF3D:
    return true;
  default:
    return (c >= 0x2010 && c <= 0x2015) || (c >= 0x200E && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  }
}

// The field without the spaces around it.
std::string_view trimSpaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!isSpace(decode(s, next)))
      break;
    i = next;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t next = start;
    if (!isSpace(decode(s, next)) || next != s.size())
      break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A spreadsheet that took the number for a quantity shows it as 8.6138E+12 and exports it that
// way: the digits past the mantissa are gone, so no cleaning can bring the number back.
bool looksScientific(std::string_view field) {
  const std::string_view s = trimSpaces(field);
  std::size_t i = 0;
  const auto isDigit = [&] { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  const auto digits = [&] {
    const std::size_t from = i;
    while (isDigit())
      ++i;
    return i > from;
  };
  const auto take = [&](std::string_view any) {
    if (i < s.size() && any.find(s[i]) != std::string_view::npos)
      return ++i, true;
    return false;
  };
  if (!isDigit())
    return false;
  ++i;
  if (take(".,") && !digits())
    return false;
  if (!take("eE"))
    return false;
  take("+-");
  return digits() && i == s.size();
}

// A field's digits, and whether it was written with a country code.
struct Cleaned {
  std::string digits; // empty when anything but filler is left over
  bool international = false;
};

Cleaned cleaned(std::string_view field) {
  Cleaned out;
  bool plus = false;
  for (std::size_t i = 0; i < field.size();) {
    const char32_t c = decode(field, i);
    if (c >= '0' && c <= '9') {
      out.digits += static_cast<char>(c);
    } else if (c >= 0xFF10 && c <= 0xFF19) {
      out.digits += static_cast<char>('0' + (c - 0xFF10));
    } else if ((c == '+' || c == 0xFF0B) && !plus && out.digits.empty()) {
      plus = true;
    } else if (!isFiller(c)) {
      return {};
    }
  }
  out.international = plus;
  if (!plus && out.digits.starts_with("00")) {
    out.digits.erase(0, 2);
    out.international = true;
  }
  return out;
}

Checked problem(Problem p) {
  return {0, p, 0};
}

detail::Reading international(std::string_view digits) {
  if (const auto fast = detail::checkFast(digits))
    return *fast;
  return detail::checkWithLibrary(digits);
}

detail::Reading national(std::string_view digits, const detail::Plan& region) {
  if (const auto fast = detail::checkFast(digits, region))
    return *fast;
  return detail::checkWithLibrary(digits, region);
}

const detail::Plan* planOf(std::string_view region) {
  return region.empty() ? nullptr : detail::regionPlan(region);
}

Checked check(std::string_view phone, const detail::Plan* region) {
  if (looksScientific(phone))
    return problem(Problem::Spreadsheet);
  if (phone.size() > kMaxField)
    return problem(Problem::Invalid);
  const Cleaned number = cleaned(phone);
  if (number.digits.empty())
    return problem(Problem::Invalid);

  const detail::Reading asWritten = international(number.digits);
  if (number.international || !region)
    return asWritten.checked;
  const detail::Reading inRegion = national(number.digits, *region);
  if (!inRegion.valid)
    return asWritten.checked;
  if (!asWritten.valid || asWritten.valid == inRegion.valid)
    return inRegion.checked;
  return {asWritten.valid, Problem::Ambiguous, 0, inRegion.valid};
}

// The first contact of each number keeps it; later ones point at it. Open addressing over the
// first contacts' indexes alone, in pages of its own that go back to the system when done: a
// million-contact list needs 8 MB for a moment, not a node per number.
void markDuplicates(std::vector<Checked>& checked) {
  constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
  const std::size_t slots = std::bit_ceil(std::max<std::size_t>(2 * checked.size(), 16));
  morvel::detail::Block table;
  if (!table.reserve(slots * sizeof(std::uint32_t)))
    throw std::bad_alloc();
  auto* firsts = reinterpret_cast<std::uint32_t*>(table.data());
  std::fill_n(firsts, slots, kEmpty);
  const unsigned shift = 64 - static_cast<unsigned>(std::countr_zero(slots));
  for (std::size_t i = 0; i < checked.size(); ++i) {
    Checked& c = checked[i];
    if (!c.ok())
      continue;
    std::size_t slot = static_cast<std::size_t>((c.e164 * 0x9E3779B97F4A7C15ull) >> shift);
    while (firsts[slot] != kEmpty && checked[firsts[slot]].e164 != c.e164)
      slot = (slot + 1) & (slots - 1);
    if (firsts[slot] == kEmpty) {
      firsts[slot] = static_cast<std::uint32_t>(i);
      continue;
    }
    c = {0, Problem::Duplicate, firsts[slot]};
  }
}

} // namespace

std::string_view code(Problem problem) {
  switch (problem) {
  case Problem::None:
    return "";
  case Problem::Invalid:
    return "invalid";
  case Problem::Spreadsheet:
    return "spreadsheet";
  case Problem::NotMobile:
    return "not_mobile";
  case Problem::Duplicate:
    return "duplicate";
  case Problem::Ambiguous:
    return "ambiguous";
  }
  return "";
}

Checked checkNumber(std::string_view phone, std::string_view region) {
  return check(phone, planOf(region));
}

std::vector<Checked> checkList(const ContactList& contacts, std::string_view region,
                               std::atomic<std::size_t>* done) {
  constexpr std::size_t kBatch = 64;
  const detail::Plan* const plan = planOf(region);
  const std::size_t n = contacts.size();
  std::vector<Checked> out(n);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex errorMutex; // guards error

  const auto work = [&] {
    try {
      for (;;) {
        const std::size_t from = next.fetch_add(kBatch, std::memory_order_relaxed);
        if (from >= n || failed.load(std::memory_order_relaxed))
          return;
        const std::size_t to = std::min(n, from + kBatch);
        for (std::size_t i = from; i < to; ++i)
          out[i] = check(contacts[i].Phone, plan);
        if (done)
          done->fetch_add(to - from, std::memory_order_relaxed);
      }
    } catch (...) {
      failed = true;
      const std::lock_guard lock(errorMutex);
      if (!error)
        error = std::current_exception();
    }
  };

  {
    // The calling thread works too; jthreads join when this block ends, however it ends.
    const std::size_t wanted = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t batches = (n + kBatch - 1) / kBatch;
    const std::size_t helpers = std::min(wanted, std::max<std::size_t>(batches, 1)) - 1;
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    try {
      for (std::size_t t = 0; t < helpers; ++t)
        threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads only make it slower.
    }
    work();
  }
  if (error)
    std::rethrow_exception(error);
  markDuplicates(out);
  return out;
}

std::string e164(const Checked& checked) {
  return checked.e164 ? std::string("+").append(std::to_string(checked.e164)) : std::string();
}

std::string digits(const Checked& checked) {
  return checked.e164 ? std::to_string(checked.e164) : std::string();
}

std::vector<std::size_t> recordLines(std::string_view file, std::span<const std::size_t> records) {
  std::vector<std::size_t> lines(records.size(), 0);
  if (records.empty())
    return lines;
  // Answered in the order of the file, whatever the order asked in.
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return records[a] < records[b]; });

  if (file.starts_with("\xEF\xBB\xBF"))
    file.remove_prefix(3);
  const char* p = file.data();
  const char* const end = p + file.size();
  std::size_t line = 0;
  std::size_t record = 0;
  std::size_t k = 0;
  while (p < end && k < order.size()) {
    ++line;
    if (*p == '\n' || (*p == '\r' && (p + 1 == end || p[1] == '\n'))) {
      p += *p == '\n' ? 1 : std::min<std::ptrdiff_t>(2, end - p);
      continue;
    }
    for (; k < order.size() && records[order[k]] == record; ++k)
      lines[order[k]] = line;
    ++record;
    // In a file the loader read, a quote outside a quoted field opens one, so the record ends
    // at the first line end outside quotes.
    bool quoted = false;
    for (; p < end; ++p) {
      if (*p == '"') {
        if (quoted && p + 1 < end && p[1] == '"')
          ++p;
        else
          quoted = !quoted;
      } else if (*p == '\n') {
        if (!quoted) {
          ++p;
          break;
        }
        ++line;
      }
    }
  }
  return lines;
}

} // namespace morvel::phones
