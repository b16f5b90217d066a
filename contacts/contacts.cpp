#include "contacts/contacts.h"

#include "contacts/sheet.h"
#include "core/posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace morvel {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A quoting fault: its code, and the words its text ends with.
struct QuoteFault {
  std::string_view code;
  std::string_view text;
};
constexpr QuoteFault kBareQuote{"bare_quote", "bare \" in non-quoted-field"};
constexpr QuoteFault kQuote{"quote", "extraneous or missing \" in quoted-field"};

#ifdef __SSE2__
inline unsigned stopMask(const char* p, __m128i a, __m128i b, __m128i c) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)), _mm_cmpeq_epi8(v, c));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// First of `a`, `b`, `c` in [p, end), or end. Fields are short, so one 16-byte probe usually
// settles it; memchr per byte class would mean several passes.
inline const char* findAny(const char* p, const char* end, char a, char b, char c) {
#ifdef __SSE2__
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; end - p >= 16; p += 16) {
    if (unsigned mask = stopMask(p, va, vb, vc))
      return p + __builtin_ctz(mask);
  }
#endif
  for (; p < end; ++p) {
    if (*p == a || *p == b || *p == c)
      return p;
  }
  return end;
}

// Below this a list's bytes and index come from the heap; above, from their own mappings.
constexpr std::size_t kMapFrom = 1 << 20;
// Lists whose bytes could pass this size index them with 64-bit offsets.
constexpr std::size_t kNarrowLimit = std::numeric_limits<std::uint32_t>::max();

std::size_t pageSize() {
  return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t roundUp(std::size_t bytes, std::size_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

} // namespace

namespace detail {

Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

Block& Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    shrinkTo(0);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

Block::~Block() {
  shrinkTo(0);
}

bool Block::reserve(std::size_t bytes) {
  if (bytes <= capacity_)
    return true;
  if (!mapped_ && bytes < kMapFrom) {
    void* grown = std::realloc(data_, bytes);
    if (!grown)
      return false;
    data_ = static_cast<char*>(grown);
    capacity_ = bytes;
    return true;
  }
  // Here, not in core: the list's text grows in place by remapping, a rule of this loader alone.
  bytes = roundUp(bytes, pageSize());
  void* mem =
      mapped_ ? ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE)
              : ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED)
    return false;
  if (!mapped_) {
    // Faults on small pages cost more than the parse itself.
    ::madvise(mem, bytes, MADV_HUGEPAGE);
    if (data_) {
      std::memcpy(mem, data_, capacity_);
      std::free(data_);
    }
  }
  data_ = static_cast<char*>(mem);
  capacity_ = bytes;
  mapped_ = true;
  return true;
}

void Block::shrinkTo(std::size_t bytes) {
  if (bytes >= capacity_)
    return;
  if (bytes == 0) {
    if (mapped_)
      ::munmap(data_, capacity_);
    else
      std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
    mapped_ = false;
    return;
  }
  if (mapped_) {
    bytes = roundUp(bytes, pageSize());
    if (bytes < capacity_ && ::mremap(data_, capacity_, bytes, 0) != MAP_FAILED)
      capacity_ = bytes;
    return;
  }
  if (void* less = std::realloc(data_, bytes)) {
    data_ = static_cast<char*>(less);
    capacity_ = bytes;
  }
}

} // namespace detail

// One forward pass that writes each contact's two fields, unescaped, over the bytes it has
// already read (or into a separate buffer), and indexes them. A line ends at LF; a CR right
// before an LF or at the very end of the input is dropped, any other CR is data. Columns count
// bytes of the line after that.
template <class Offset> class ContactList::Parser {
public:
  Parser(std::string_view data, detail::Block bytes, bool inPlace)
      : begin_(data.data()), end_(data.data() + data.size()), bytes_(std::move(bytes)),
        inPlace_(inPlace) {}

  Result<ContactList> run() {
    if (!parseAll())
      return Result<ContactList>::fail(std::move(error_));
    ContactList out;
    out.columns_ = expected_ >= 2 ? static_cast<std::size_t>(expected_) : 2;
    out.size_ = (used_ - 1) / out.columns_;
    out.wide_ = sizeof(Offset) > sizeof(std::uint32_t);
    if (out.size_ == 0)
      return Result<ContactList>::ok(std::move(out));
    // Quotes, commas and line ends were left out.
    bytes_.shrinkTo(static_cast<std::size_t>(w_ - dst_));
    index_.shrinkTo(used_ * sizeof(Offset));
    out.bytes_ = std::move(bytes_);
    out.index_ = std::move(index_);
    return Result<ContactList>::ok(std::move(out));
  }

private:
  bool parseAll() {
    // A rough bound from the size; the index grows past it if rows are shorter.
    reserveIndex(2 * (static_cast<std::size_t>(end_ - begin_) / 16) + 3);
    o_[0] = 0;
    used_ = 1;
    dst_ = w_ = bytes_.data();
    p_ = begin_;
    while (p_ < end_) {
      ++line_;
      lineStart_ = p_;
      if (skipEmptyLine())
        continue;
      recordLine_ = line_;
      // Records of fewer than two fields make no contact.
      const bool keep = expected_ < 0 || expected_ >= 2;
      char* const rowStart = w_;
      std::int64_t fields = 0;
      if (!parseRecord(keep, fields))
        return false;
      if (!checkFieldCount(fields))
        return false;
      if (keep && fields >= 2)
        used_ += static_cast<std::size_t>(fields);
      else
        w_ = rowStart;
    }
    return true;
  }

  void reserveIndex(std::size_t offsets) {
    if (!index_.reserve(offsets * sizeof(Offset)))
      throw std::bad_alloc();
    o_ = reinterpret_cast<Offset*>(index_.data());
    capacity_ = index_.capacity() / sizeof(Offset);
  }

  // Field `n` of the record being read ends at w_. The offsets count once the record is whole;
  // a record longer than the first is an error, so its extra fields need no room.
  void endField(std::int64_t n) {
    if (expected_ >= 0 && n >= expected_)
      return;
    const std::size_t at = used_ + static_cast<std::size_t>(n);
    if (at >= capacity_)
      reserveIndex(2 * capacity_);
    o_[at] = static_cast<Offset>(w_ - dst_);
  }

  // Appends a field's bytes at w_. In place, w_ never passes the bytes read so far, so nothing
  // still to be read is overwritten; short fields are moved in whole vector registers.
  void put(const char* s, std::size_t n) {
#ifdef __SSE2__
    if (n <= 32 && end_ - s >= 32 && (!inPlace_ || w_ + 32 <= s + n)) {
      const auto* from = reinterpret_cast<const __m128i*>(s);
      auto* to = reinterpret_cast<__m128i*>(w_);
      const __m128i a = _mm_loadu_si128(from), b = _mm_loadu_si128(from + 1);
      _mm_storeu_si128(to, a);
      _mm_storeu_si128(to + 1, b);
      w_ += n;
      return;
    }
#endif
    if (n)
      std::memmove(w_, s, n);
    w_ += n;
  }

  bool skipEmptyLine() {
    if (*p_ == '\n') {
      ++p_;
      return true;
    }
    if (*p_ == '\r' && (p_ + 1 == end_ || p_[1] == '\n')) {
      p_ += p_ + 1 == end_ ? 1 : 2;
      return true;
    }
    return false;
  }

  bool checkFieldCount(std::int64_t fields) {
    if (expected_ < 0) {
      expected_ = fields;
      return true;
    }
    if (fields == expected_)
      return true;
    error_ = {"wrong_field_count",
              "record on line " + std::to_string(recordLine_) + ": wrong number of fields"};
    return false;
  }

  // Parses one record from p_, leaving p_ just past its last line.
  bool parseRecord(bool keep, std::int64_t& fields) {
    for (;;) {
      bool more = false;
      bool ok = p_ < end_ && *p_ == '"' ? quotedField(keep, more) : plainField(keep, more);
      if (!ok)
        return false;
      if (keep)
        endField(fields);
      ++fields;
      if (!more)
        return true;
    }
  }

  bool plainField(bool write, bool& more) {
    const char* start = p_;
    const char* stop = findAny(start, end_, ',', '"', '\n');
    if (stop < end_ && *stop == '"')
      return fail(kBareQuote, line_, stop - lineStart_ + 1);
    const char* fieldEnd = stop;
    more = stop < end_ && *stop == ',';
    // Reaching LF or the end of the input, a CR just before it is dropped.
    if (!more && fieldEnd > start && fieldEnd[-1] == '\r')
      --fieldEnd;
    if (write)
      put(start, static_cast<std::size_t>(fieldEnd - start));
    p_ = stop < end_ ? stop + 1 : end_;
    return true;
  }

  bool quotedField(bool write, bool& more) {
    const char* seg = ++p_;
    for (;;) {
      const char* stop = findAny(seg, end_, '"', '\n', '"');
      if (stop == end_)
        return unclosedAtEnd();
      if (*stop == '\n') {
        const bool cr = stop > seg && stop[-1] == '\r';
        if (write) {
          put(seg, static_cast<std::size_t>(stop - seg - (cr ? 1 : 0)));
          *w_++ = '\n';
        }
        prevLineLength_ = stop + 1 - lineStart_ - (cr ? 1 : 0);
        ++line_;
        lineStart_ = seg = stop + 1;
        continue;
      }
      const char* next = stop + 1;
      if (next < end_ && *next == '"') {
        if (write)
          put(seg, static_cast<std::size_t>(next - seg));
        seg = next + 1;
        continue;
      }
      if (!closeQuoted(stop, more))
        return false;
      if (write)
        put(seg, static_cast<std::size_t>(stop - seg));
      return true;
    }
  }

  // `quote` closes the field; only a comma, the line end or the end of the input may follow.
  bool closeQuoted(const char* quote, bool& more) {
    const char* next = quote + 1;
    more = false;
    if (next == end_) {
      p_ = end_;
      return true;
    }
    switch (*next) {
    case ',':
      more = true;
      p_ = next + 1;
      return true;
    case '\n':
      p_ = next + 1;
      return true;
    case '\r':
      if (next + 1 == end_ || next[1] == '\n') {
        p_ = next + 1 == end_ ? end_ : next + 2;
        return true;
      }
      break;
    default:
      break;
    }
    return fail(kQuote, line_, quote - lineStart_ + 1);
  }

  // The position reported is just past the last line that still held bytes, after any CR that
  // the line reading dropped.
  bool unclosedAtEnd() {
    std::ptrdiff_t length = end_ - lineStart_;
    if (length > 0 && end_[-1] == '\r')
      --length;
    if (length > 0)
      return fail(kQuote, line_, length + 1);
    return fail(kQuote, line_ - 1, prevLineLength_ + 1);
  }

  bool fail(QuoteFault what, std::int64_t line, std::int64_t column) {
    std::string at = "line " + std::to_string(line) + ", column " + std::to_string(column);
    error_ = {std::string(what.code), {}};
    if (line != recordLine_)
      error_.detail = "record on line " + std::to_string(recordLine_) + "; ";
    error_.detail += "parse error on " + at + ": ";
    error_.detail += what.text;
    return false;
  }

  const char* begin_;
  const char* end_;
  detail::Block bytes_;
  detail::Block index_;
  const bool inPlace_;
  char* dst_ = nullptr;
  char* w_ = nullptr; // where the next field byte goes
  Offset* o_ = nullptr;
  std::size_t used_ = 0;     // offsets written
  std::size_t capacity_ = 0; // offsets the index has room for
  const char* p_ = nullptr;
  const char* lineStart_ = nullptr;
  std::int64_t line_ = 0;
  std::int64_t recordLine_ = 0;
  std::ptrdiff_t prevLineLength_ = 0;
  std::int64_t expected_ = -1;
  Error error_;
};

namespace {

std::string_view dropBom(std::string_view data) {
  if (data.substr(0, kBom.size()) == kBom)
    data.remove_prefix(kBom.size());
  return data;
}

// The English description in lower case, as the loader's texts have it.
std::string reason(int err) {
  std::string text = posix::errnoText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

using posix::Fd;

// Reads to the end of the file into `bytes`; returns 0 or the errno of the failed read. Here, not
// core's readFile: it reads into the growing mapping above, which the list then keeps.
int readAll(int fd, std::size_t sizeHint, detail::Block& bytes, std::size_t& size) {
  if (!bytes.reserve(std::max<std::size_t>(sizeHint + 1, 1 << 16)))
    return ENOMEM;
  for (;;) {
    if (size == bytes.capacity() && !bytes.reserve(2 * bytes.capacity()))
      return ENOMEM;
    ssize_t n = ::read(fd, bytes.data() + size, bytes.capacity() - size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return 0;
    size += static_cast<std::size_t>(n);
  }
}

} // namespace

ContactList::ContactList(std::size_t columns) : columns_(std::max<std::size_t>(columns, 2)) {}

ContactList::ContactList(ContactList&& other) noexcept
    : bytes_(std::move(other.bytes_)), index_(std::move(other.index_)),
      size_(std::exchange(other.size_, 0)), columns_(other.columns_),
      wide_(std::exchange(other.wide_, false)) {}

ContactList& ContactList::operator=(ContactList&& other) noexcept {
  if (this != &other) {
    bytes_ = std::move(other.bytes_);
    index_ = std::move(other.index_);
    size_ = std::exchange(other.size_, 0);
    columns_ = other.columns_;
    wide_ = std::exchange(other.wide_, false);
  }
  return *this;
}

ContactList::ContactList(const ContactList& other)
    : size_(other.size_), columns_(other.columns_), wide_(other.wide_) {
  if (size_ == 0)
    return;
  const std::size_t bytes = other.usedBytes();
  const std::size_t index = offsets() * (wide_ ? 8 : 4);
  if (!bytes_.reserve(std::max<std::size_t>(bytes, 1)) || !index_.reserve(index))
    throw std::bad_alloc();
  if (bytes)
    std::memcpy(bytes_.data(), other.bytes_.data(), bytes);
  std::memcpy(index_.data(), other.index_.data(), index);
}

ContactList& ContactList::operator=(const ContactList& other) {
  if (this != &other)
    *this = ContactList(other);
  return *this;
}

std::size_t ContactList::usedBytes() const {
  if (size_ == 0)
    return 0;
  const std::size_t last = columns_ * size_;
  return wide_
             ? static_cast<std::size_t>(reinterpret_cast<const std::uint64_t*>(index_.data())[last])
             : reinterpret_cast<const std::uint32_t*>(index_.data())[last];
}

void ContactList::widen() {
  if (wide_)
    return;
  detail::Block wider;
  if (const std::size_t n = offsets()) {
    if (!wider.reserve(n * sizeof(std::uint64_t)))
      throw std::bad_alloc();
    const auto* from = reinterpret_cast<const std::uint32_t*>(index_.data());
    auto* to = reinterpret_cast<std::uint64_t*>(wider.data());
    std::copy(from, from + n, to);
  }
  index_ = std::move(wider);
  wide_ = true;
}

// Room for `rows` more rows whose fields hold `bytes` bytes, doubling at least so that
// adding one row at a time stays linear.
void ContactList::grow(std::size_t rows, std::size_t bytes) {
  const std::size_t end = usedBytes() + bytes;
  if (!wide_ && end > kNarrowLimit)
    widen();
  const std::size_t width = wide_ ? 8 : 4;
  const auto room = [](detail::Block& b, std::size_t want) {
    if (want > b.capacity() && !b.reserve(std::max({want, 2 * b.capacity(), std::size_t{64}})))
      throw std::bad_alloc();
  };
  room(bytes_, std::max<std::size_t>(end, 1));
  room(index_, (columns_ * (size_ + rows) + 1) * width);
}

void ContactList::reserve(std::size_t rows, std::size_t bytes) {
  grow(rows, bytes);
}

void ContactList::add(std::string_view name, std::string_view phone) {
  const std::string_view fields[] = {name, phone};
  add(fields);
}

void ContactList::add(std::span<const std::string_view> fields) {
  if (fields.size() > columns_)
    throw std::length_error("a row of " + std::to_string(fields.size()) + " fields in a list of " +
                            std::to_string(columns_) + " columns");
  // Fields viewed from this very list would move under the copy.
  const std::less<const char*> before;
  const auto inside = [&](std::string_view s) {
    const char* b = bytes_.data();
    return !s.empty() && !before(s.data(), b) && before(s.data(), b + bytes_.capacity());
  };
  std::size_t bytes = 0;
  bool self = false;
  for (std::string_view f : fields) {
    bytes += f.size();
    self = self || (bytes_.data() && inside(f));
  }
  if (self) {
    const std::vector<std::string> copies(fields.begin(), fields.end());
    const std::vector<std::string_view> views(copies.begin(), copies.end());
    add(views);
    return;
  }
  grow(1, bytes);
  std::size_t at = usedBytes();
  const auto set = [&](auto* o) {
    using Offset = std::remove_reference_t<decltype(*o)>;
    o += columns_ * size_;
    o[0] = static_cast<Offset>(at);
    for (std::size_t j = 0; j < columns_; ++j) {
      if (j < fields.size() && !fields[j].empty()) {
        std::memcpy(bytes_.data() + at, fields[j].data(), fields[j].size());
        at += fields[j].size();
      }
      o[j + 1] = static_cast<Offset>(at);
    }
  };
  if (wide_)
    set(reinterpret_cast<std::uint64_t*>(index_.data()));
  else
    set(reinterpret_cast<std::uint32_t*>(index_.data()));
  ++size_;
}

bool operator==(const ContactList& a, const ContactList& b) {
  if (a.size() != b.size() || a.columns() != b.columns())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < a.columns(); ++j) {
      if (a.field(i, j) != b.field(i, j))
        return false;
    }
  }
  return true;
}

Result<ContactList> ContactList::parse(std::string_view data, detail::Block bytes, bool inPlace,
                                       bool wide) {
  data = dropBom(data);
  if (wide)
    return Parser<std::uint64_t>(data, std::move(bytes), inPlace).run();
  return Parser<std::uint32_t>(data, std::move(bytes), inPlace).run();
}

Result<ContactList> parseContacts(std::string_view data) {
  detail::Block bytes;
  if (!bytes.reserve(std::max<std::size_t>(data.size(), 1)))
    throw std::bad_alloc();
  return ContactList::parse(data, std::move(bytes), false, data.size() > kNarrowLimit);
}

Result<ContactList> loadContacts(const std::string& path) {
  // Opened here to read into the list's own mapping (readAll), sized by the file when it is one.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return Result<ContactList>::fail({"open_failed", "open " + path + ": " + reason(errno)});
  Fd fd(raw);

  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const auto hint = regular ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
  const sheet::Limits limits;
  // A spreadsheet too large to read is refused before its bytes are.
  if (sheet::namedLikeSheet(path) && hint > limits.fileBytes)
    return Result<ContactList>::fail(sheet::fileTooLarge(path, limits));
  detail::Block bytes;
  std::size_t size = 0;
  if (int err = readAll(fd.get(), hint, bytes, size))
    return Result<ContactList>::fail({"read_failed", "read " + path + ": " + reason(err)});
  fd.reset(); // the parse needs the bytes only
  const std::string_view data(bytes.data(), size);
  switch (sheet::formatOf(data.substr(0, 8), path)) {
  case sheet::Format::Zip:
    return sheet::read(data, path, limits);
  case sheet::Format::Refused:
    return Result<ContactList>::fail(sheet::refusal(data, path));
  case sheet::Format::Text:
    break;
  }
  return ContactList::parse(data, std::move(bytes), true, size > kNarrowLimit);
}

} // namespace morvel
