#pragma once

#include "core/result.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace morvel {

// One row of the contact list, both fields byte for byte as they stand in the file.
struct Contact {
  std::string Name;
  std::string Phone;
  friend bool operator==(const Contact&, const Contact&) = default;
};

// A contact inside a ContactList: valid while the list lives and nothing is added to it.
struct ContactView {
  std::string_view Name;
  std::string_view Phone;
  operator Contact() const { return {std::string(Name), std::string(Phone)}; }
  friend bool operator==(ContactView, ContactView) = default;
};

namespace detail {

// Bytes in one piece that keep their contents as they grow or shrink: from the heap while small,
// from anonymous mappings once large, so that growing remaps pages instead of copying them.
class Block {
public:
  Block() = default;
  Block(Block&& other) noexcept;
  Block& operator=(Block&& other) noexcept;
  ~Block();

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // False when out of memory; the contents stay as they were.
  bool reserve(std::size_t bytes);
  void shrinkTo(std::size_t bytes);

private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

} // namespace detail

// The contacts of a list in file order, read-only once loaded except that contacts can be added.
// All field bytes sit in one buffer with a small index over it, so a list costs little more than
// its text and no allocation per contact. Every row holds columns() fields: the name is field 0,
// the number field 1, and a sheet's shorter rows read as empty past their last cell.
class ContactList {
public:
  class iterator {
  public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag; // elements are made on access
    using value_type = ContactView;
    using difference_type = std::ptrdiff_t;
    using reference = ContactView;

    iterator() = default;
    ContactView operator*() const { return (*list_)[i_]; }
    ContactView operator[](difference_type n) const { return (*list_)[i_ + n]; }
    iterator& operator++() { return ++i_, *this; }
    iterator operator++(int) { return {list_, i_++}; }
    iterator& operator--() { return --i_, *this; }
    iterator operator--(int) { return {list_, i_--}; }
    iterator& operator+=(difference_type n) { return i_ += n, *this; }
    iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(iterator a, iterator b) {
      return static_cast<difference_type>(a.i_ - b.i_);
    }
    friend bool operator==(iterator a, iterator b) { return a.i_ == b.i_; }
    friend auto operator<=>(iterator a, iterator b) { return a.i_ <=> b.i_; }

  private:
    friend class ContactList;
    iterator(const ContactList* list, std::size_t i) : list_(list), i_(i) {}
    const ContactList* list_ = nullptr;
    std::size_t i_ = 0;
  };

  ContactList() = default;
  // An empty list whose rows hold `columns` fields (at least two).
  explicit ContactList(std::size_t columns);
  ContactList(ContactList&& other) noexcept;
  ContactList& operator=(ContactList&& other) noexcept;
  ContactList(const ContactList& other);
  ContactList& operator=(const ContactList& other);
  ~ContactList() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ContactView operator[](std::size_t i) const {
    return wide_ ? at<std::uint64_t>(i) : at<std::uint32_t>(i);
  }
  std::size_t columns() const { return columns_; }
  // Row `row`'s field `column`; empty past the last column.
  std::string_view field(std::size_t row, std::size_t column) const {
    if (column >= columns_)
      return {};
    return wide_ ? fieldAt<std::uint64_t>(row, column) : fieldAt<std::uint32_t>(row, column);
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

  // Copies the two fields in at the end, the row's other fields empty; views taken before no
  // longer hold.
  void add(std::string_view name, std::string_view phone);
  // The same for a whole row: missing fields are empty; more than columns() is a fault of the
  // caller (std::length_error).
  void add(std::span<const std::string_view> fields);
  // Room for `rows` more rows of `bytes` more field bytes, so that adding them moves nothing.
  void reserve(std::size_t rows, std::size_t bytes);

  friend bool operator==(const ContactList& a, const ContactList& b);

private:
  template <class Offset> class Parser;
  friend struct ContactListTesting;
  friend Result<ContactList> parseContacts(std::string_view data);
  friend Result<ContactList> loadContacts(const std::string& path);

  // Parses `data` into `bytes`, which either is a separate buffer of at least data.size() bytes
  // or holds `data` itself (`inPlace`).
  static Result<ContactList> parse(std::string_view data, detail::Block bytes, bool inPlace,
                                   bool wide);

  // The index holds k * size() + 1 offsets into the bytes, k = columns(): field j of row i runs
  // from offset ki + j to ki + j + 1. A two-column list is laid out exactly as before it had
  // more columns. Offsets are 32-bit unless the bytes could pass 4 GiB.
  template <class Offset> ContactView at(std::size_t i) const {
    const Offset* o = reinterpret_cast<const Offset*>(index_.data()) + columns_ * i;
    const char* b = bytes_.data();
    return {{b + o[0], static_cast<std::size_t>(o[1] - o[0])},
            {b + o[1], static_cast<std::size_t>(o[2] - o[1])}};
  }
  template <class Offset> std::string_view fieldAt(std::size_t row, std::size_t column) const {
    const Offset* o = reinterpret_cast<const Offset*>(index_.data()) + columns_ * row + column;
    return {bytes_.data() + o[0], static_cast<std::size_t>(o[1] - o[0])};
  }
  std::size_t offsets() const { return size_ ? columns_ * size_ + 1 : 0; }
  std::size_t usedBytes() const;
  void widen();
  void grow(std::size_t rows, std::size_t bytes);

  detail::Block bytes_;
  detail::Block index_;
  std::size_t size_ = 0;
  std::size_t columns_ = 2;
  bool wide_ = false;
};

// Parses a whole contact-list file held in memory: comma-separated rows in RFC 4180 quoting, the
// first two fields of each row make a contact and every field is kept. A UTF-8 byte-order mark at
// the very start is dropped. On error the list is empty.
Result<ContactList> parseContacts(std::string_view data);

// Reads and parses the file at `path`: a zip (by its content) is read as an .xlsx or .ods
// spreadsheet, its first sheet's rows with a value as rows of the list (cached formula results,
// integers as digits, dates as YYYY-MM-DD, a merged range's value in its first cell only);
// anything else named .xlsx or .ods is refused; the rest is CSV. Errors: open_failed
// ("open <path>: <reason>"), read_failed ("read <path>: <reason>"), the CSV parser's
// wrong_field_count, bare_quote and quote, whose details name the line, and a spreadsheet's:
//   file_too_large   the file is over 100 MiB
//   sheet_too_large  it unpacks to over 1 GiB (by the archive's headers, or while unpacking),
//                    or its sheet holds over 1,000,000 rows or 64,000,000 cells
//   sheet_damaged    the archive or its XML cannot be read
//   sheet_encrypted  protected by a password
//   sheet_unknown    not an .xlsx or .ods (a renamed text file, an old .xls, another zip)
// Their details start with the path.
Result<ContactList> loadContacts(const std::string& path);

} // namespace morvel
