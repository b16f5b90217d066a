#include "contacts/contacts.h"

#include "core/posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace morvel {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBareQuote = "bare \" in non-quoted-field";
constexpr std::string_view kQuote = "extraneous or missing \" in quoted-field";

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

std::size_t countByte(std::string_view s, char byte) {
  std::size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
#ifdef __SSE2__
  // Per-lane byte counters, summed before any of them can wrap.
  const __m128i v = _mm_set1_epi8(byte);
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16) {
      __m128i hit = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), v);
      lanes = _mm_sub_epi8(lanes, hit);
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; p < end; ++p)
    n += *p == byte;
  return n;
}

constexpr std::size_t kHugePage = 2 << 20;

// Page faults are costly next to the parse itself; on a large list, ask for huge pages.
void preferHugePages(const void* data, std::size_t bytes) {
  if (bytes < 2 * kHugePage)
    return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
  const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) / page * page;
  if (to > from)
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Told how far the parser has got, so that the bytes behind it can be given back.
class ConsumedHook {
public:
  virtual void consumed(const char* upTo) = 0;

protected:
  ~ConsumedHook() = default;
};

// One forward pass that builds the contacts as it goes. A line ends at LF; a CR right before an
// LF or at the very end of the input is dropped, any other CR is data. Columns count bytes of
// the line after that.
class Parser {
public:
  Parser(std::string_view data, ConsumedHook* hook)
      : begin_(data.data()), end_(data.data() + data.size()), hook_(hook) {}

  Result<std::vector<Contact>> run() {
    std::vector<Contact> out;
    if (!parseAll(out))
      return Result<std::vector<Contact>>::fail(std::move(error_));
    return Result<std::vector<Contact>>::ok(std::move(out));
  }

private:
  static constexpr std::ptrdiff_t kReleaseStep = kHugePage;

  bool parseAll(std::vector<Contact>& out) {
    const char* nextRelease = begin_ + kReleaseStep;
    Contact scratch;
    p_ = begin_;
    while (p_ < end_) {
      ++line_;
      lineStart_ = p_;
      if (skipEmptyLine())
        continue;
      recordLine_ = line_;
      // Records of fewer than two fields make no contact; their fields need no copy.
      const bool keep = expected_ < 0 || expected_ >= 2;
      Contact& dst = keep && expected_ >= 0 ? out.emplace_back() : scratch;
      std::int64_t fields = 0;
      if (!parseRecord(dst, keep, fields))
        return false;
      if (!checkFieldCount(fields))
        return false;
      if (&dst == &scratch && fields >= 2)
        firstContact(out, std::move(scratch));
      if (hook_ && p_ >= nextRelease) {
        hook_->consumed(p_);
        nextRelease = p_ + kReleaseStep;
      }
    }
    // The bound was far off (mostly empty lines): don't leave the caller holding the slack.
    if (out.capacity() > 2 * out.size() + 4096)
      out.shrink_to_fit();
    return true;
  }

  // Sizes the list once: no record is shorter than a line, so the line count bounds it and the
  // list never has to move while it grows.
  void firstContact(std::vector<Contact>& out, Contact c) {
    std::string_view rest(p_, end_ - p_);
    std::size_t bound = std::min(countByte(rest, '\n') + 2, rest.size() / 2 + 2);
    try {
      out.reserve(bound);
      preferHugePages(out.data(), out.capacity() * sizeof(Contact));
    } catch (const std::bad_alloc&) {
      // Oversized bound for a file of mostly empty lines: let the list grow instead.
    }
    out.push_back(std::move(c));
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
    error_ = "record on line " + std::to_string(recordLine_) + ": wrong number of fields";
    return false;
  }

  // Parses one record from p_, leaving p_ just past its last line.
  bool parseRecord(Contact& dst, bool keep, std::int64_t& fields) {
    for (;;) {
      std::string* field = nullptr;
      if (keep && fields < 2)
        field = fields == 0 ? &dst.Name : &dst.Phone;
      ++fields;
      bool more = false;
      bool ok = p_ < end_ && *p_ == '"' ? quotedField(field, more) : plainField(field, more);
      if (!ok)
        return false;
      if (!more)
        return true;
    }
  }

  bool plainField(std::string* field, bool& more) {
    const char* start = p_;
    const char* stop = findAny(start, end_, ',', '"', '\n');
    if (stop < end_ && *stop == '"')
      return fail(kBareQuote, line_, stop - lineStart_ + 1);
    const char* fieldEnd = stop;
    more = stop < end_ && *stop == ',';
    // Reaching LF or the end of the input, a CR just before it is dropped.
    if (!more && fieldEnd > start && fieldEnd[-1] == '\r')
      --fieldEnd;
    if (field)
      setField(*field, start, fieldEnd - start);
    p_ = stop < end_ ? stop + 1 : end_;
    return true;
  }

  bool quotedField(std::string* field, bool& more) {
    const char* seg = ++p_;
    bool unescaped = false; // text_ holds the field so far
    for (;;) {
      const char* stop = findAny(seg, end_, '"', '\n', '"');
      if (stop == end_)
        return unclosedAtEnd();
      if (*stop == '\n') {
        const bool cr = stop > seg && stop[-1] == '\r';
        if (field) {
          startText(unescaped);
          text_.append(seg, stop - seg - (cr ? 1 : 0));
          text_.push_back('\n');
        }
        prevLineLength_ = stop + 1 - lineStart_ - (cr ? 1 : 0);
        ++line_;
        lineStart_ = seg = stop + 1;
        continue;
      }
      const char* next = stop + 1;
      if (next < end_ && *next == '"') {
        if (field) {
          startText(unescaped);
          text_.append(seg, next - seg);
        }
        seg = next + 1;
        continue;
      }
      if (!closeQuoted(stop, more))
        return false;
      if (field && unescaped) {
        text_.append(seg, stop - seg);
        setField(*field, text_.data(), text_.size());
      } else if (field) {
        setField(*field, seg, stop - seg);
      }
      return true;
    }
  }

  void startText(bool& unescaped) {
    if (!unescaped)
      text_.clear();
    unescaped = true;
  }

  // Exactly sized: growing from the inline buffer would round a 16-byte name up to 30.
  static void setField(std::string& field, const char* data, std::size_t size) {
    if (size <= field.capacity())
      field.assign(data, size);
    else
      field = std::string(data, size);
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

  bool fail(std::string_view what, std::int64_t line, std::int64_t column) {
    std::string at = "line " + std::to_string(line) + ", column " + std::to_string(column);
    error_.clear();
    if (line != recordLine_)
      error_ = "record on line " + std::to_string(recordLine_) + "; ";
    error_ += "parse error on " + at + ": ";
    error_ += what;
    return false;
  }

  const char* begin_;
  const char* end_;
  ConsumedHook* hook_;
  const char* p_ = nullptr;
  const char* lineStart_ = nullptr;
  std::int64_t line_ = 0;
  std::int64_t recordLine_ = 0;
  std::ptrdiff_t prevLineLength_ = 0;
  std::int64_t expected_ = -1;
  std::string text_; // a quoted field with doubled quotes or line ends, unescaped
  std::string error_;
};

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

// The file's bytes in private anonymous pages, so that pages already parsed can be dropped while
// the list grows: the file and its contacts are never both held in full.
class FileBuffer final : public ConsumedHook {
public:
  FileBuffer() = default;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer() {
    if (base_)
      ::munmap(base_, capacity_);
  }

  // Reads to the end of the file; returns 0 or the errno of the failed read.
  int readAll(int fd, std::size_t sizeHint) {
    if (!reserve(sizeHint + 1))
      return ENOMEM;
    for (;;) {
      if (size_ == capacity_ && !reserve(capacity_ * 2))
        return ENOMEM;
      ssize_t n = ::read(fd, base_ + size_, capacity_ - size_);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return errno;
      if (n == 0)
        return 0;
      size_ += static_cast<std::size_t>(n);
    }
  }

  std::string_view view() const { return {base_, size_}; }

  // Whole huge pages only, so that none has to be split.
  void consumed(const char* upTo) override {
    const std::size_t bytes = static_cast<std::size_t>(upTo - base_) / kHugePage * kHugePage;
    if (bytes > released_) {
      ::madvise(base_ + released_, bytes - released_, MADV_DONTNEED);
      released_ = bytes;
    }
  }

private:
  static std::size_t pageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

  bool reserve(std::size_t want) {
    std::size_t page = pageSize();
    want = (std::max<std::size_t>(want, 1 << 16) + page - 1) / page * page;
    if (want <= capacity_)
      return true;
    const bool fresh = !base_;
    void* mem =
        fresh ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
              : ::mremap(base_, capacity_, want, MREMAP_MAYMOVE);
    if (mem == MAP_FAILED)
      return false;
    base_ = static_cast<char*>(mem);
    capacity_ = want;
    if (fresh && capacity_ >= 2 * kHugePage) {
      // Sized from fstat, so every page is about to be written; fault them in at once.
      preferHugePages(base_, capacity_);
#ifdef MADV_POPULATE_WRITE
      ::madvise(base_, capacity_, MADV_POPULATE_WRITE);
#endif
    }
    return true;
  }

  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t released_ = 0;
};

} // namespace

Result<std::vector<Contact>> parseContacts(std::string_view data) {
  return Parser(dropBom(data), nullptr).run();
}

Result<std::vector<Contact>> loadContacts(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0)
    return Result<std::vector<Contact>>::fail("open " + path + ": " + reason(errno));
  Fd fd(raw);

  struct stat st {};
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const auto hint = regular ? static_cast<std::size_t>(st.st_size) : std::size_t{0};
  FileBuffer buffer;
  if (int err = buffer.readAll(fd.get(), hint))
    return Result<std::vector<Contact>>::fail("read " + path + ": " + reason(err));
  return Parser(dropBom(buffer.view()), &buffer).run();
}

} // namespace morvel
