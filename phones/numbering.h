#pragma once

// The numbering plans behind the checks, two ways. libphonenumber's own calls are the reference,
// but they match every pattern through ICU and a locked cache, about 20 µs a number. The fast
// way reads the same metadata the library was built with and matches it with RE2; it answers
// only where it is sure to agree with the library, and leaves the rest to it.

#include "phones/phones.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace morvel::phones::detail {

// One way of reading a number: today's checks on it, and the number it reads as where the library
// holds it valid (IsValidNumber), which decides between two readings.
struct Reading {
  Checked checked;
  std::uint64_t valid = 0; // the E.164 digits as a number; 0 where not valid
};

// A region's numbering plan.
class Plan;
// Null for a region the library does not know.
const Plan* regionPlan(std::string_view region);

// `digits` is a number in international form without its "+": ASCII digits only.
Reading checkWithLibrary(std::string_view digits);

// The same answer as checkWithLibrary, or nothing where the number needs the library's finer
// rules (a national prefix written after the country code, a leading zero after it, an unknown
// code).
std::optional<Reading> checkFast(std::string_view digits);

// `digits` (ASCII digits only) as a number written in the region: the library's parse with the
// region, which takes off an international prefix, the region's own country code and its national
// prefix where it finds them.
Reading checkWithLibrary(std::string_view digits, const Plan& region);

// The same answer as the call above, or nothing where only the library knows it (an international
// prefix, a national prefix that the metadata rewrites, a leading zero left over).
std::optional<Reading> checkFast(std::string_view digits, const Plan& region);

} // namespace morvel::phones::detail
