#pragma once

// Who a new run skips, and why, decided before anything is sent: a bad number, a field the
// template leaves empty, nothing to send, the same message to the same number again.

#include "app/template.h"
#include "contacts/contacts.h"
#include "journal/journal.h"
#include "phones/phones.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace morvel::app {

// Messages that went out, or may have, since a time in any run, by number and text: none goes to
// the same number again by accident.
class RecentlySent {
public:
  RecentlySent() = default;
  RecentlySent(journal::Journal& journal, std::int64_t sinceMs);
  bool empty() const { return keys_.empty(); }
  bool contains(std::string_view digits, std::string_view message) const;

private:
  std::unordered_set<std::string> keys_;
};

class Plan {
public:
  // The contact's skip code, empty when it is to be sent, and the code's data.
  std::string_view skip(std::size_t i) const;
  std::string_view detail(std::size_t i) const;

private:
  friend Plan planRun(const ContactList&, const std::vector<phones::Checked>&, const Template&,
                      const std::function<std::string(std::size_t)>&, const RecentlySent&);
  std::vector<std::uint8_t> codes_;                           // one byte a contact
  std::unordered_map<std::size_t, std::string_view> missing_; // the field it leaves empty
};

// `messageOf(i)` is contact i's message as the run types it.
Plan planRun(const ContactList& list, const std::vector<phones::Checked>& checks,
             const Template& tmpl, const std::function<std::string(std::size_t)>& messageOf,
             const RecentlySent& recent);

// The digits a contact's chat is opened with: a repeated number's are its first's; empty for a
// number that is none.
std::string numberOf(const std::vector<phones::Checked>& checks, std::size_t i);

} // namespace morvel::app
