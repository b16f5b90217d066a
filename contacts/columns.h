#pragma once

// What a list's first row says about its columns.

#include "contacts/contacts.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvel {

struct Columns {
  bool titled = false;             // the first row names the columns and is no contact
  std::vector<std::string> titles; // the first row's fields, when titled
  std::size_t nameColumn = 0;
  std::size_t phoneColumn = 1;
  std::vector<std::string> ignoredTitles; // titles used before by an earlier column
};

// The first row is titles when its phone cell (field 1) holds no digit at all. Then the phone
// column is the first titled phone, mobile, tel, telephone, number, whatsapp, 手机, 手机号,
// 手机号码, 电话, 电话号码 or 号码 (case and spaces ignored), else the second; the name column the
// first titled name, 姓名, 名字, 客户 or contact, else the first.
Columns detectColumns(const ContactList& list);

// A title as it is matched: ASCII letters in lower case, spaces left out.
std::string titleKey(std::string_view title);

} // namespace morvel
