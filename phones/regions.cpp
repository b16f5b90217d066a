/*
 * Lists the phone number library's regions with their calling codes and names in the requested
 * language, and derives a region from a locale string. systemRegion passes the environment's
 * locale to regionOfLocale, which, like knownRegion, lets detail::regionPlan decide whether a code
 * counts. An empty string stands for no region.
 */
#include "phones/numbering.h"
#include "phones/phones.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <phonenumbers/phonenumberutil.h>
#include <set>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace morvel::phones {

std::vector<Region> regions(std::string_view language) {
  const auto& util = *i18n::phonenumbers::PhoneNumberUtil::GetInstance();
  std::set<std::string> codes;
  util.GetSupportedRegions(&codes);
  const icu::Locale in(std::string(language).c_str());

  struct Named {
    Region region;
    icu::UnicodeString name;
  };
  std::vector<Named> named;
  named.reserve(codes.size());
  for (const std::string& code : codes) {
    Named n{{code, util.GetCountryCodeForRegion(code), {}}, {}};
    // A locale with an empty language and just the region code makes ICU return the region's name,
    // worded in the language of `in`.
    icu::Locale("", code.c_str()).getDisplayCountry(in, n.name);
    n.name.toUTF8String(n.region.name);
    named.push_back(std::move(n));
  }

  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(in, status));
  if (U_SUCCESS(status) && collator) {
    // The entries start in code order, from the std::set, and a stable sort keeps that order
    // between names that compare equal.
    std::stable_sort(named.begin(), named.end(), [&](const Named& a, const Named& b) {
      UErrorCode error = U_ZERO_ERROR;
      return collator->compare(a.name, b.name, error) == UCOL_LESS;
    });
  } else {
    // Without the language's rules, code point order still keeps the list findable.
    std::stable_sort(named.begin(), named.end(),
                     [](const Named& a, const Named& b) { return a.name < b.name; });
  }

  std::vector<Region> out;
  out.reserve(named.size());
  for (Named& n : named)
    out.push_back(std::move(n.region));
  return out;
}

std::string regionOfLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  locale = locale.substr(0, locale.find_first_of(".@"));
  // "de_AT.UTF-8" has been cut to "de_AT" and gives "AT"; "C" has no territory and gives an empty
  // result.
  const auto underscore = locale.find('_');
  if (underscore == std::string_view::npos)
    return {};
  std::string territory(locale.substr(underscore + 1));
  for (char& c : territory) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return detail::regionPlan(territory) ? territory : std::string();
}

bool knownRegion(std::string_view region) {
  return region.empty() || detail::regionPlan(std::string(region));
}

std::string systemRegion() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first variable that is set and not empty decides, even without a territory: LC_ALL=C
    // hides LANG=de_AT.
    if (value && *value)
      return regionOfLocale(value);
  }
  return {};
}

} // namespace morvel::phones
