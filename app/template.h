#pragma once

// A message template, parsed once and made for each contact: {{name}}, the list's titled columns
// and variants. Pure C++, no browser.

#include "contacts/columns.h"
#include "contacts/contacts.h"
#include "core/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvel::app {

inline constexpr std::string_view kUnknownField = "unknown_field";
inline constexpr std::string_view kMissingField = "missing_field";

// A list as a run reads it: its contacts with the name in field 0 and the number in field 1, and
// the columns a template may name in it. `found` is what the first row said, for the page.
struct People {
  ContactList list;
  Columns columns;
  Columns found;
};

// A list without titles is its own contacts. With titles, the first row goes, and each row is
// its name, its number, then every column as it stands.
People peopleOf(ContactList raw);

// The titles a template may name beyond {{name}}: every titled column but the name's and the
// number's, each title once.
std::vector<std::string> fieldTitles(const Columns& found);

class Template {
public:
  // "{{name}}" (exactly these 8 characters) is always the name column. With titles, "{{x}}" is
  // the first column titled x (case and spaces aside, as titleKey), and any other x is the
  // error unknown_field, its detail x. "{{a|b|c}}" is one of its plain-text choices, drawn for
  // each contact. Every other brace is plain text: "{{" without "}}", and without titles any
  // "{{x}}" but {{name}}.
  static Result<Template> parse(std::string_view text, const Columns& columns);

  // The message for `row`, its variants drawn from `seed`, the row and the variant's place: the
  // same for the same three, each choice equally likely. `missing` gets the title of a field
  // the row leaves empty (code missing_field), and the message is then empty.
  std::string render(const ContactList& list, std::size_t row, std::uint64_t seed,
                     std::string* missing = nullptr) const;

  // The titles the template uses, in order of first use.
  const std::vector<std::string>& fields() const { return fields_; }

  // The title of the first field the template uses that `row` leaves empty; empty when none.
  std::string_view missingIn(const ContactList& list, std::size_t row) const;

private:
  struct Piece {
    enum class Kind { Text, Field, Variant } kind;
    std::string text;                 // Text
    std::size_t column = 0;           // Field
    std::string title;                // Field
    std::vector<std::string> choices; // Variant
    std::size_t variant = 0;          // Variant: its place among the variants
  };
  std::vector<Piece> pieces_;
  std::vector<std::string> fields_;
  bool titled_ = false;
  std::size_t size_ = 0; // text bytes, to reserve
};

// Every "{{name}}" replaced by `name`, left to right, the inserted text not searched again.
std::string applyTemplate(std::string_view messageTemplate, std::string_view name);

} // namespace morvel::app
