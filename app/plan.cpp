/*
 * Decides for each contact of a list whether a run sends to it, keeping one byte a contact as an
 * index into a table of reason codes. The checks run in a fixed order and the first that applies
 * is the reason: the number, a missing field, an empty message, a recent sending, then a repeat
 * within the list. Messages are built on demand through messageOf and not kept, so it must give
 * the same text each time for the same contact.
 */
#include "app/plan.h"

#include "app/internal.h"

#include <algorithm>

namespace morvel::app {

namespace {

// Plan stores positions in this table. The empty code has to stay first, since planRun fills the
// codes with 0 for contacts to be sent.
constexpr std::string_view kSkips[] = {{},           kInvalidNumber, kSpreadsheetNumber, kNotMobile,
                                       kDuplicate,   kEmptyMessage,  kSentRecently,      kAmbiguous,
                                       kMissingField};

// The code must be in kSkips: one that is not would give 9, past the last entry.
std::uint8_t skipIndex(std::string_view code) {
  return static_cast<std::uint8_t>(std::find(std::begin(kSkips), std::end(kSkips), code) -
                                   std::begin(kSkips));
}

// A number's problem as the run's reason: the same codes, but for a repeated number, which the
// run decides on by its message.
std::string_view skipCode(phones::Problem p) {
  return p == phones::Problem::Duplicate ? std::string_view() : phones::code(p);
}

// The line break keeps the parts apart, since digits hold none: "12" with "3" and "1" with "23"
// stay different keys.
std::string recentKey(std::string_view digits, std::string_view message) {
  std::string k(digits);
  k += '\n';
  k += message;
  return k;
}

} // namespace

RecentlySent::RecentlySent(journal::Journal& journal, std::int64_t sinceMs) {
  journal.forEachSentSince(sinceMs, [&](const journal::EntryView& e) {
    if (!e.normalized.empty())
      keys_.insert(recentKey(e.normalized, e.message));
  });
}

bool RecentlySent::contains(std::string_view digits, std::string_view message) const {
  return !keys_.empty() && keys_.contains(recentKey(digits, message));
}

std::string_view Plan::skip(std::size_t i) const {
  return kSkips[codes_[i]];
}

// The text is a view kept from planRun, so what holds the field's name must outlive the plan.
std::string_view Plan::detail(std::size_t i) const {
  const auto it = missing_.find(i);
  return it == missing_.end() ? std::string_view() : it->second;
}

Plan planRun(const ContactList& list, const std::vector<phones::Checked>& checks,
             const Template& tmpl, const std::function<std::string(std::size_t)>& messageOf,
             const RecentlySent& recent) {
  Plan plan;
  plan.codes_.assign(list.size(), 0);
  // Among numbers that repeat, who already gets which message, by number and message hashed
  // together: a list of many names on one number stays linear. Equal hashes are compared in full.
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> given;
  std::unordered_set<std::uint32_t> entered; // first contacts of a number already in `given`
  const auto keyOf = [](std::uint64_t e164, const std::string& message) {
    return e164 * 0x9E3779B97F4A7C15ull ^ std::hash<std::string>{}(message);
  };
  // A repeated number is read from its first contact, so both compare equal.
  const auto e164Of = [&](std::size_t j) {
    return checks[j].ok() ? checks[j].e164 : checks[checks[j].duplicateOf].e164;
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& c = checks[i];
    if (auto p = skipCode(c.problem); !p.empty()) {
      plan.codes_[i] = skipIndex(p);
      continue;
    }
    if (const auto field = tmpl.missingIn(list, i); !field.empty()) {
      plan.codes_[i] = skipIndex(kMissingField);
      plan.missing_.emplace(i, field);
      continue;
    }
    const std::string message = messageOf(i);
    if (expectedBoxText(message).empty()) {
      plan.codes_[i] = skipIndex(kEmptyMessage);
      continue;
    }
    const std::uint64_t e164 = e164Of(i);
    if (!recent.empty() && recent.contains(std::to_string(e164), message)) {
      plan.codes_[i] = skipIndex(kSentRecently);
      continue;
    }
    // A number's first contact is never a repeat, and numbers that occur once put nothing in the
    // map.
    if (c.problem != phones::Problem::Duplicate)
      continue;
    // The first contact is entered only when its number comes up again. With "Hi A", "Hi B", "Hi
    // A" on one number, the second contact enters the first, differs and is kept; the third
    // matches the first and is skipped.
    if (entered.insert(c.duplicateOf).second)
      given[keyOf(e164, messageOf(c.duplicateOf))].push_back(c.duplicateOf);
    auto& same = given[keyOf(e164, message)];
    const bool repeated = std::any_of(same.begin(), same.end(), [&](std::uint32_t j) {
      return e164Of(j) == e164 && messageOf(j) == message;
    });
    if (repeated)
      plan.codes_[i] = skipIndex(kDuplicate);
    else
      same.push_back(static_cast<std::uint32_t>(i));
  }
  return plan;
}

std::string numberOf(const std::vector<phones::Checked>& checks, std::size_t i) {
  const auto& c = checks[i];
  if (c.ok())
    return phones::digits(c);
  // Followed one step only, so duplicateOf has to name the contact holding the number, not another
  // repeat.
  if (c.problem == phones::Problem::Duplicate)
    return phones::digits(checks[c.duplicateOf]);
  return {};
}

} // namespace morvel::app
