#pragma once

// Ways into a ContactList that only tests take: the layout of lists past 4 GiB, on small ones.

#include "contacts/contacts.h"

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>

namespace morvel {

struct ContactListTesting {
  // As parseContacts, with the 64-bit offsets of a list whose bytes could pass 4 GiB.
  static Result<ContactList> parseWide(std::string_view data) {
    detail::Block bytes;
    if (!bytes.reserve(std::max<std::size_t>(data.size(), 1)))
      throw std::bad_alloc();
    return ContactList::parse(data, std::move(bytes), false, true);
  }
  // What add() does when the bytes pass 4 GiB.
  static void widen(ContactList& list) { list.widen(); }
  static bool wide(const ContactList& list) { return list.wide_; }
};

} // namespace morvel
