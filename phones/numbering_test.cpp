#include "phones/numbering.h"

#include <gtest/gtest.h>
#include <list>
#include <phonenumbers/phonenumberutil.h>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace morvel::phones::detail {
namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

std::string nationalOf(const PhoneNumber& number) {
  std::string national;
  PhoneNumberUtil::GetInstance()->GetNationalSignificantNumber(number, &national);
  return national;
}

// National numbers worth asking about for one country code: the library's example of every type
// in each of its regions, those examples a little changed (last digits, one digit more or less,
// the national prefix written in front), and random digits of every length.
std::vector<std::string> candidates(int code, std::mt19937& rng) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  std::list<std::string> regions;
  util.GetRegionCodesForCountryCallingCode(code, &regions);
  std::vector<std::string> examples;
  std::vector<std::string> prefixes;
  for (const std::string& region : regions) {
    PhoneNumber example;
    if (region == "001") {
      if (util.GetExampleNumberForNonGeoEntity(code, &example))
        examples.push_back(nationalOf(example));
      continue;
    }
    for (int type = PhoneNumberUtil::FIXED_LINE; type <= PhoneNumberUtil::VOICEMAIL; ++type) {
      if (util.GetExampleNumberForType(region, static_cast<PhoneNumberUtil::PhoneNumberType>(type),
                                       &example))
        examples.push_back(nationalOf(example));
    }
    std::string prefix;
    util.GetNddPrefixForRegion(region, true, &prefix);
    if (!prefix.empty())
      prefixes.push_back(prefix);
  }

  const auto digit = [&] { return static_cast<char>('0' + rng() % 10); };
  std::vector<std::string> out;
  for (const std::string& example : examples) {
    out.push_back(example);
    for (int k = 0; k < 6; ++k) {
      std::string changed = example;
      for (std::size_t i = changed.size() - std::min<std::size_t>(changed.size(), 1 + k % 3);
           i < changed.size(); ++i)
        changed[i] = digit();
      out.push_back(changed);
    }
    out.push_back(example + digit());
    out.push_back(example.substr(0, example.size() - 1));
    for (const std::string& prefix : prefixes)
      out.push_back(prefix + example);
  }
  for (std::size_t length = 1; length <= 18; ++length) {
    for (int k = 0; k < 4; ++k) {
      std::string random;
      for (std::size_t i = 0; i < length; ++i)
        random += i == 0 ? static_cast<char>('1' + rng() % 9) : digit();
      out.push_back(random);
    }
  }
  return out;
}

// The fast way answers only where it gives the library's own answer. Every country code the
// library knows is asked, with numbers of every type and many near-misses.
TEST(FastCheck, AgreesWithTheLibraryWhereverItAnswers) {
  std::mt19937 rng(7);
  std::size_t asked = 0;
  std::size_t answered = 0;
  std::set<int> fastCodes;
  for (int code = 1; code < 1000; ++code) {
    std::list<std::string> regions;
    PhoneNumberUtil::GetInstance()->GetRegionCodesForCountryCallingCode(code, &regions);
    if (regions.empty())
      continue;
    for (const std::string& national : candidates(code, rng)) {
      const std::string digits = std::to_string(code) + national;
      ++asked;
      const auto fast = checkFast(digits);
      if (!fast)
        continue;
      ++answered;
      fastCodes.insert(code);
      const Checked library = checkWithLibrary(digits);
      ASSERT_EQ(fast->problem, library.problem) << "+" << digits;
      ASSERT_EQ(fast->e164, library.e164) << "+" << digits;
    }
  }
  // Most numbers take the fast way, in nearly every country.
  EXPECT_GT(answered, asked * 3 / 5) << answered << " of " << asked;
  EXPECT_GT(fastCodes.size(), 200u);
}

TEST(FastCheck, LeavesToTheLibraryWhatOnlyItKnows) {
  const char* const cases[] = {
      "",
      "0",
      "4402079460958", // a national prefix after the country code
      "3906698",       // Italy's leading zero
      "999123456",     // no such country code
      "8",             // a country code without a number
  };
  for (const char* digits : cases)
    EXPECT_FALSE(checkFast(digits)) << digits;
}

} // namespace
} // namespace morvel::phones::detail
