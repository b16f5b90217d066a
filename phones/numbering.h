#pragma once

// The numbering plans behind the checks, two ways. libphonenumber's own calls are the reference,
// but they match every pattern through ICU and a locked cache, about 20 µs a number. The fast
// way reads the same metadata the library was built with and matches it with RE2; it answers
// only where it is sure to agree with the library, and leaves the rest to it.

#include "phones/phones.h"

#include <optional>
#include <string_view>

namespace morvel::phones::detail {

// `digits` is a number in international form without its "+": ASCII digits only.
Checked checkWithLibrary(std::string_view digits);

// The same answer as checkWithLibrary, or nothing where the number needs the library's finer
// rules (a national prefix written after the country code, a leading zero, an unknown code).
std::optional<Checked> checkFast(std::string_view digits);

} // namespace morvel::phones::detail
