/*
 * Decides from a list's first row whether it holds titles, and which columns carry the name and
 * the phone. Each title is reduced to a key and looked up in two fixed tables; the first match for
 * each role wins, and a role without a match keeps its default column.
 */
#include "contacts/columns.h"

#include <algorithm>
#include <array>

namespace morvel {
namespace {

constexpr std::array<std::string_view, 12> kPhoneTitles = {
    "phone", "mobile", "tel",      "telephone", "number",   "whatsapp",
    "手机",  "手机号", "手机号码", "电话",      "电话号码", "号码"};
constexpr std::array<std::string_view, 5> kNameTitles = {"name", "姓名", "名字", "客户", "contact"};

template <class Names> bool oneOf(const std::string& key, const Names& names) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

} // namespace

std::string titleKey(std::string_view title) {
  std::string key;
  for (std::size_t i = 0; i < title.size(); ++i) {
    const char c = title[i];
    if (c == ' ' || c == '\t')
      continue;
    // The ideographic space, U+3000.
    if (title.substr(i, 3) == "\xE3\x80\x80") {
      // With the loop's own step this passes all three bytes.
      i += 2;
      continue;
    }
    key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

Columns detectColumns(const ContactList& list) {
  Columns out;
  if (list.empty())
    return out;
  const std::string_view phone = list[0].Phone;
  // An empty phone cell has no digit either, so such a row counts as titles.
  if (std::any_of(phone.begin(), phone.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return out;
  out.titled = true;
  std::vector<std::string> seen;
  bool name = false, number = false;
  for (std::size_t j = 0; j < list.columns(); ++j) {
    std::string title(list.field(0, j));
    const std::string key = titleKey(title);
    // Blank titles never count as repeats. For "Name, Tel, Mobile, tel" the name column is 0 and
    // the phone column 1; Mobile comes too late, and the last goes to ignoredTitles.
    if (!key.empty() && std::find(seen.begin(), seen.end(), key) != seen.end()) {
      out.ignoredTitles.push_back(title);
    } else {
      seen.push_back(key);
      if (!number && oneOf(key, kPhoneTitles)) {
        out.phoneColumn = j;
        number = true;
      } else if (!name && oneOf(key, kNameTitles)) {
        out.nameColumn = j;
        name = true;
      }
    }
    out.titles.push_back(std::move(title));
  }
  return out;
}

} // namespace morvel
