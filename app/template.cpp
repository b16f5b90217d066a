/*
 * Cuts a message template into pieces once, then builds each contact's message from them. parse()
 * resolves every field to a column index, so the template must be rendered on the list its Columns
 * describe: after peopleOf(), that is the rearranged list with the returned `columns`, not
 * `found`. render() and missingIn() walk the same pieces in template order and agree on which
 * empty field comes first. applyTemplate() stands apart and knows only {{name}}.
 */
#include "app/template.h"

#include <algorithm>

namespace morvel::app {
namespace {

constexpr std::string_view kName = "{{name}}";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Each step can be undone (the multipliers are odd), so different inputs never give the same
// result, while neighbours such as rows 0 and 1 come out far apart.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// One of `n`, uniform to within n / 2^64.
std::size_t draw(std::uint64_t seed, std::size_t row, std::size_t variant, std::size_t n) {
  // Nested, not xored side by side, so that row 1, variant 2 and row 2, variant 1 are different
  // inputs. `n` must not be 0; parse() gives a variant at least two choices.
  return static_cast<std::size_t>(mix(seed ^ mix(row ^ mix(variant))) % n);
}

} // namespace

Result<Template> Template::parse(std::string_view text, const Columns& columns) {
  Template t;
  t.titled_ = columns.titled;
  const auto addText = [&](std::string_view s) {
    if (s.empty())
      return;
    if (t.pieces_.empty() || t.pieces_.back().kind != Piece::Kind::Text)
      t.pieces_.push_back({Piece::Kind::Text, {}, 0, {}, {}, 0});
    t.pieces_.back().text.append(s);
    t.size_ += s.size();
  };
  const auto addField = [&](std::size_t column, std::string title) {
    if (std::find(t.fields_.begin(), t.fields_.end(), title) == t.fields_.end())
      t.fields_.push_back(title);
    t.pieces_.push_back({Piece::Kind::Field, {}, column, std::move(title), {}, 0});
  };
  std::size_t variants = 0;
  while (!text.empty()) {
    const std::size_t close = text.find("}}");
    // The opening braces nearest the closing ones: "{{na{{name}}" holds {{name}}.
    const std::size_t open =
        close == std::string_view::npos ? close : text.substr(0, close).rfind("{{");
    // Without "}}" the whole rest is text; a "}}" with no "{{" before it is text up to its end, so
    // "a}}{{name}}" gives "a}}" and then the field. Each pass shortens `text`, which ends the
    // loop.
    if (close == std::string_view::npos || open == std::string_view::npos) {
      const std::size_t cut = close == std::string_view::npos ? text.size() : close + 2;
      addText(text.substr(0, cut));
      text.remove_prefix(cut);
      continue;
    }
    addText(text.substr(0, open));
    const std::string_view whole = text.substr(open, close + 2 - open);
    const std::string_view inner = whole.substr(2, whole.size() - 4);
    text.remove_prefix(close + 2);
    if (inner.find('|') != std::string_view::npos) {
      Piece v{Piece::Kind::Variant, {}, 0, {}, {}, variants++};
      // Empty choices stay: "a||b" gives "a", "" and "b". At the last one `bar` is npos, and
      // substr cuts the huge count to what is left.
      for (std::size_t from = 0;;) {
        const std::size_t bar = inner.find('|', from);
        v.choices.emplace_back(inner.substr(from, bar - from));
        if (bar == std::string_view::npos)
          break;
        from = bar + 1;
      }
      t.pieces_.push_back(std::move(v));
      continue;
    }
    // Compared before the titles, so {{name}} is the name column even if another column is titled
    // name.
    if (whole == kName) {
      addField(columns.nameColumn, "name");
      continue;
    }
    if (!columns.titled || trim(inner).empty()) {
      addText(whole);
      continue;
    }
    const std::string_view name = trim(inner);
    // Titles match as the columns were told apart: case and spaces aside, the first column wins.
    const std::string key = titleKey(name);
    const auto it =
        std::find_if(columns.titles.begin(), columns.titles.end(), [&](const std::string& title) {
          return !title.empty() && titleKey(title) == key;
        });
    if (it == columns.titles.end())
      return Result<Template>::fail({std::string(kUnknownField), std::string(name)});
    addField(static_cast<std::size_t>(it - columns.titles.begin()), std::string(name));
  }
  return Result<Template>::ok(std::move(t));
}

std::string Template::render(const ContactList& list, std::size_t row, std::uint64_t seed,
                             std::string* missing) const {
  std::string out;
  out.reserve(size_ + 64);
  for (const Piece& p : pieces_) {
    switch (p.kind) {
    case Piece::Kind::Text:
      out += p.text;
      break;
    case Piece::Kind::Field: {
      const std::string_view value = list.field(row, p.column);
      if (value.empty() && titled_) {
        if (missing)
          *missing = p.title;
        // The text built so far is dropped. `missing` is written only in this branch, so a caller
        // that reuses its string has to clear it between rows.
        return {};
      }
      out += value;
      break;
    }
    case Piece::Kind::Variant:
      out += p.choices[draw(seed, row, p.variant, p.choices.size())];
      break;
    }
  }
  return out;
}

std::string_view Template::missingIn(const ContactList& list, std::size_t row) const {
  // Without titles the name is the only field there can be, and render() lets it be empty, so
  // nothing counts as missing.
  if (!titled_)
    return {};
  for (const Piece& p : pieces_)
    if (p.kind == Piece::Kind::Field && list.field(row, p.column).empty())
      return p.title;
  return {};
}

People peopleOf(ContactList raw) {
  People out;
  out.found = detectColumns(raw);
  if (!out.found.titled) {
    out.list = std::move(raw);
    out.columns = out.found;
    return out;
  }
  // Two columns in front for the name and the number; titles of none there, so no field names them.
  const std::size_t width = raw.columns();
  out.columns.titled = true;
  // parse() skips empty titles, so a title finds its column behind these two. nameColumn keeps its
  // initial value, which must be 0 to fit the name in front.
  out.columns.titles.assign(2, std::string());
  out.columns.titles.insert(out.columns.titles.end(), out.found.titles.begin(),
                            out.found.titles.end());
  out.list = ContactList(width + 2);
  std::size_t bytes = 0;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    for (std::size_t j = 0; j < width; ++j)
      bytes += raw.field(i, j).size();
    // The name and number are counted again because each is stored twice, in front and in its own
    // column.
    bytes += raw.field(i, out.found.nameColumn).size() + raw.field(i, out.found.phoneColumn).size();
  }
  out.list.reserve(raw.size() - 1, bytes);
  std::vector<std::string_view> row(width + 2);
  for (std::size_t i = 1; i < raw.size(); ++i) {
    // With the number in column 1 and the name in column 2, "Acme,+86138,张三" becomes 张三, +86138,
    // Acme, +86138, 张三. The views point into `raw`, which outlives the loop.
    row[0] = raw.field(i, out.found.nameColumn);
    row[1] = raw.field(i, out.found.phoneColumn);
    for (std::size_t j = 0; j < width; ++j)
      row[j + 2] = raw.field(i, j);
    out.list.add(row);
  }
  return out;
}

std::vector<std::string> fieldTitles(const Columns& found) {
  std::vector<std::string> out, keys;
  if (!found.titled)
    return out;
  for (std::size_t j = 0; j < found.titles.size(); ++j) {
    const std::string_view title = trim(found.titles[j]);
    std::string key = titleKey(title);
    const bool seen = std::find(keys.begin(), keys.end(), key) != keys.end();
    // Recorded before the skip, so a later column repeating the name's title is left out too: of
    // "客户,WhatsApp,TEL,客户", with name 0 and number 1, only TEL remains.
    keys.push_back(std::move(key));
    if (j == found.nameColumn || j == found.phoneColumn || title.empty() || seen)
      continue;
    out.emplace_back(title);
  }
  return out;
}

std::string applyTemplate(std::string_view messageTemplate, std::string_view name) {
  std::string out;
  out.reserve(messageTemplate.size());
  for (;;) {
    const auto p = messageTemplate.find(kName);
    out.append(messageTemplate.substr(0, p));
    if (p == std::string_view::npos)
      return out;
    out.append(name);
    messageTemplate.remove_prefix(p + kName.size());
  }
}

} // namespace morvel::app
