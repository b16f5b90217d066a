/*
 * Checks a message template against the list's columns and renders it for one imported contact,
 * sending nothing. Send runs the same check and, for the same path, reuses the import's seed, so
 * the text shown here is drawn as the run draws it.
 */
#include "app/app.h"
#include "app/internal.h"
#include "app/state.h"

#include <algorithm>

namespace morvel {

namespace {

constexpr std::size_t kTemplateMaxLines = 100;
constexpr std::size_t kTemplateMaxBytes = 10000;

} // namespace

Result<app::Template> app::templateFor(std::string_view text, const Columns& columns) {
  // Newlines plus one: "a\nb" counts as 2 lines, an empty text as 1.
  const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
  if (std::size_t(lines) > kTemplateMaxLines || text.size() > kTemplateMaxBytes)
    return Result<Template>::fail(
        Error{"template_too_long",
              {},
              {{"maxLines", kTemplateMaxLines}, {"maxChars", kTemplateMaxBytes}}});
  auto parsed = Template::parse(text, columns);
  if (parsed.error)
    return Result<Template>::fail(
        Error{parsed.error->code, {}, {{"field", std::move(parsed.error->detail)}}});
  return parsed;
}

// The message contact `index` of the last import gets, made as the run makes it, its variants
// drawn from the import's seed.
Result<nlohmann::json> App::Preview(std::string messageTemplate, int index) {
  std::shared_ptr<const app::People> people;
  std::uint64_t seed = 0;
  {
    // The shared pointer keeps this list alive if another import replaces it, so the lock needn't
    // be held while rendering.
    std::lock_guard lock(state_->importMutex);
    if (state_->import) {
      people = state_->import->people;
      seed = state_->import->seed;
    }
  }
  // An empty list must stop here: n - 1 below would wrap around.
  if (!people || people->list.empty())
    return Result<nlohmann::json>::fail(Error{"no_list", {}});
  auto made = app::templateFor(messageTemplate, people->columns);
  if (made.error)
    return Result<nlohmann::json>::fail(std::move(*made.error));
  const auto& tmpl = made.value;
  const ContactList& list = people->list;
  const std::size_t n = list.size();
  // Negatives become 0 before the unsigned cast; with 3 contacts, -1 gives 0 and 7 gives 2.
  const std::size_t i =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::max(index, 0)), 0, n - 1);
  // Counts contacts, not fields: one lacking two fields adds 1.
  std::size_t missing = 0;
  if (!tmpl.fields().empty())
    for (std::size_t row = 0; row < n; ++row)
      missing += !tmpl.missingIn(list, row).empty();
  nlohmann::json out = {
      {"code", "preview"},      {"index", i},        {"total", n}, {"name", list[i].Name},
      {"phone", list[i].Phone}, {"missing", missing}};
  if (const auto field = tmpl.missingIn(list, i); !field.empty()) {
    out["text"] = "";
    out["skip"] = app::kMissingField;
    out["field"] = field;
  } else {
    out["text"] = tmpl.render(list, i, seed);
  }
  return Result<nlohmann::json>::ok(std::move(out));
}

} // namespace morvel
