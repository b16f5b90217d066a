#include "phones/numbering.h"

#include <algorithm>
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

void expectSame(const Reading& fast, const Reading& library, const std::string& what) {
  ASSERT_EQ(fast.checked.problem, library.checked.problem) << what;
  ASSERT_EQ(fast.checked.e164, library.checked.e164) << what;
  ASSERT_EQ(fast.valid, library.valid) << what;
}

// The fast way answers only where it gives the library's own answer. Every country code the
// library knows is asked, with numbers of every type and many near-misses, as international
// numbers and, written without their country code or with it but no "+", as numbers of regions
// whose parse takes different steps: a national prefix of 0, of 1 (and a code of 1), 8, none,
// one the metadata rewrites, a shared country code.
TEST(FastCheck, AgreesWithTheLibraryWhereverItAnswers) {
  const char* const regions[] = {"CN", "US", "CA", "IN", "DE", "GB", "RU", "BR", "IT", "FR"};
  std::vector<std::pair<std::string, const Plan*>> plans;
  for (const char* region : regions) {
    plans.emplace_back(region, regionPlan(region));
    ASSERT_TRUE(plans.back().second) << region;
  }
  std::mt19937 rng(7);
  std::size_t asked = 0;
  std::size_t answered = 0;
  std::size_t askedInRegion = 0;
  std::size_t answeredInRegion = 0;
  std::set<int> fastCodes;
  for (int code = 1; code < 1000; ++code) {
    std::list<std::string> regionsOfCode;
    PhoneNumberUtil::GetInstance()->GetRegionCodesForCountryCallingCode(code, &regionsOfCode);
    if (regionsOfCode.empty())
      continue;
    const bool ofARegion = std::any_of(plans.begin(), plans.end(), [&](const auto& plan) {
      return std::find(regionsOfCode.begin(), regionsOfCode.end(), plan.first) !=
             regionsOfCode.end();
    });
    std::size_t k = 0;
    for (const std::string& number : candidates(code, rng)) {
      const std::string digits = std::to_string(code) + number;
      ++asked;
      if (const auto fast = checkFast(digits)) {
        ++answered;
        fastCodes.insert(code);
        expectSame(*fast, checkWithLibrary(digits), "+" + digits);
      }
      // The regions read numbers of their own code with and without it, and a sample of the
      // others' with theirs.
      if (!ofARegion && k++ % 8 != 0)
        continue;
      // Without its country code, a number is read as international too.
      if (const auto fast = checkFast(number); fast && ofARegion)
        expectSame(*fast, checkWithLibrary(number), "+" + number);
      for (const auto& [region, plan] : plans) {
        for (const std::string& written : {digits, number}) {
          if (written == number &&
              std::find(regionsOfCode.begin(), regionsOfCode.end(), region) == regionsOfCode.end())
            continue;
          ++askedInRegion;
          if (const auto fast = checkFast(written, *plan)) {
            ++answeredInRegion;
            expectSame(*fast, checkWithLibrary(written, *plan), written + " in " + region);
          }
        }
      }
    }
  }
  // Most numbers take the fast way, in nearly every country.
  EXPECT_GT(answered, asked * 3 / 5) << answered << " of " << asked;
  EXPECT_GT(fastCodes.size(), 200u);
  EXPECT_GT(answeredInRegion, askedInRegion * 3 / 5) << answeredInRegion << " of " << askedInRegion;
}

TEST(FastCheck, LeavesToTheLibraryWhatOnlyItKnows) {
  const char* const cases[] = {
      "",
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
