#include "phones/numbering.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <phonenumbers/phonemetadata.pb.h>
#include <phonenumbers/phonenumberutil.h>
#include <re2/re2.h>
#include <string>
#include <vector>

namespace i18n::phonenumbers {
// The metadata compiled into the library, which its own calls read too. Exported by the library,
// declared in none of its installed headers.
int metadata_size();
const void* metadata_get();
} // namespace i18n::phonenumbers

namespace morvel::phones::detail {
namespace {

using i18n::phonenumbers::PhoneMetadata;
using i18n::phonenumbers::PhoneMetadataCollection;
using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberDesc;
using i18n::phonenumbers::PhoneNumberUtil;

// The library's own bounds on a national number, and E.164's on the whole.
constexpr std::size_t kMinNational = 2;
constexpr std::size_t kMaxNational = 17;
constexpr std::size_t kMaxE164 = 15;

// Types that no phone answers; everything else may be a mobile, or a fixed line on the service.
bool cannotBeMobile(PhoneNumberUtil::PhoneNumberType type) {
  switch (type) {
  case PhoneNumberUtil::TOLL_FREE:
  case PhoneNumberUtil::PREMIUM_RATE:
  case PhoneNumberUtil::SHARED_COST:
  case PhoneNumberUtil::UAN:
  case PhoneNumberUtil::VOICEMAIL:
  case PhoneNumberUtil::PAGER:
    return true;
  default:
    return false;
  }
}

Checked invalid() {
  return {0, Problem::Invalid, 0};
}

Checked valid(std::string_view digits) {
  Checked out;
  if (digits.size() > kMaxE164 ||
      std::from_chars(digits.data(), digits.data() + digits.size(), out.e164).ec != std::errc{})
    return invalid();
  return out;
}

std::unique_ptr<RE2> compile(const std::string& pattern, bool& broken) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok())
    broken = true;
  return re;
}

// The digit counts a description allows, one bit each; -1 in the metadata means the type does
// not exist in the region.
std::uint32_t lengthBits(const google::protobuf::RepeatedField<std::int32_t>& lengths) {
  std::uint32_t bits = 0;
  for (const std::int32_t n : lengths) {
    if (n >= 0 && n < 32)
      bits |= 1u << n;
  }
  return bits;
}

bool has(std::uint32_t bits, std::size_t n) {
  return n < 32 && (bits >> n & 1u);
}

// The length of the match of `re` at the start of `s`, if it matches there.
std::optional<std::size_t> matchAtStart(const RE2& re, std::string_view s) {
  re2::StringPiece match;
  if (!re.Match(s, 0, s.size(), RE2::ANCHOR_START, &match, 1))
    return std::nullopt;
  return match.size();
}

} // namespace

// One number type of a region, matched as the library matches it: the length first, where the
// metadata lists lengths, then the whole number against the pattern.
struct Desc {
  void load(const PhoneNumberDesc& desc, bool& broken) {
    listed = desc.possible_length_size() > 0;
    lengths = lengthBits(desc.possible_length());
    if (!desc.national_number_pattern().empty())
      pattern = compile(desc.national_number_pattern(), broken);
  }
  bool matches(std::string_view national) const {
    if (listed && !has(lengths, national.size()))
      return false;
    return matchesPattern(national);
  }
  // The pattern alone, as the parse weighs a number.
  bool matchesPattern(std::string_view national) const {
    return pattern && RE2::FullMatch(national, *pattern);
  }

  bool listed = false;
  std::uint32_t lengths = 0;
  std::unique_ptr<RE2> pattern; // none: nothing matches
};

enum class Kind : std::uint8_t { Unknown, CannotBeMobile, Other };

// One region's plan, its patterns compiled on first use: a list seldom holds more than a few
// countries, and all of them would cost a tenth of a second.
class Plan {
public:
  explicit Plan(const PhoneMetadata& metadata)
      : metadata_(metadata), code_(std::to_string(metadata.country_code())) {}

  const std::string& id() const { return metadata_.id(); }
  int countryCode() const { return metadata_.country_code(); }
  // The country code as it is written.
  std::string_view code() const { return code_; }

  // False where RE2 cannot read one of the region's patterns: the library then decides.
  bool ready() const {
    std::call_once(once_, [this] { load(); });
    return !broken_;
  }

  bool possible(std::string_view national) const { return has(possible_, national.size()); }

  // Whether the number may begin with a national prefix, which the library would strip.
  bool startsWithNationalPrefix(std::string_view national) const {
    re2::StringPiece prefix;
    return nationalPrefix_ &&
           nationalPrefix_->Match(national, 0, national.size(), RE2::ANCHOR_START, &prefix, 1) &&
           !prefix.empty();
  }

  // Where the number may begin with the region's prefix for calling abroad, and for a region
  // without one, whose numbers only the library reads.
  bool startsWithInternationalPrefix(std::string_view number) const {
    return !international_ || matchAtStart(*international_, number);
  }

  // The number without the national prefix the parse would take off; nothing where the metadata
  // rewrites the prefix rather than taking it off.
  std::optional<std::string_view> withoutNationalPrefix(std::string_view number) const {
    if (number.empty() || !nationalPrefix_)
      return number;
    const auto length = matchAtStart(*nationalPrefix_, number);
    if (!length)
      return number;
    if (rewritesNationalPrefix_)
      return std::nullopt;
    // A number that fits the plan keeps its first digits when taking them off would not fit.
    const std::string_view rest = number.substr(*length);
    if (viable(number) && !viable(rest))
      return number;
    return rest;
  }

  // Whether the general pattern matches, lengths aside, as the parse asks it.
  bool viable(std::string_view national) const { return general_.matchesPattern(national); }

  // Past every length a number of the region may have.
  bool tooLong(std::string_view number) const {
    return number.size() > longest_ && !has(localOnly_, number.size());
  }

  // Whether the parse keeps a number it took the national prefix off: only when what is left may
  // be a whole number, or is even too long for one.
  bool keepsWithoutNationalPrefix(std::string_view rest) const {
    return !has(localOnly_, rest.size()) && (has(whole_, rest.size()) || rest.size() > longest_);
  }

  bool claims(std::string_view national) const {
    return leadingDigits_->Match(national, 0, national.size(), RE2::ANCHOR_START, nullptr, 0);
  }
  bool hasLeadingDigits() const { return leadingDigits_ != nullptr; }

  // The library's type of a number, as far as the check needs it; the order is the library's, so
  // a number that matches two types gets the one the library names.
  Kind kind(std::string_view national) const {
    if (!general_.matches(national))
      return Kind::Unknown;
    if (premium_.matches(national) || tollFree_.matches(national) || sharedCost_.matches(national))
      return Kind::CannotBeMobile;
    if (voip_.matches(national) || personal_.matches(national))
      return Kind::Other;
    if (pager_.matches(national) || uan_.matches(national) || voicemail_.matches(national))
      return Kind::CannotBeMobile;
    if (fixedLine_.matches(national))
      return Kind::Other;
    if (!sameMobileAndFixedLine_ && mobile_.matches(national))
      return Kind::Other;
    return Kind::Unknown;
  }

private:
  void load() const {
    const PhoneMetadata& m = metadata_;
    const PhoneNumberDesc& general = m.general_desc();
    if (general.possible_length_size() == 0 || general.possible_length(0) < 0)
      broken_ = true;
    whole_ = lengthBits(general.possible_length());
    localOnly_ = lengthBits(general.possible_length_local_only());
    possible_ = whole_ | localOnly_;
    for (const std::int32_t n : general.possible_length())
      longest_ = std::max(longest_, static_cast<std::size_t>(std::max(n, 0)));
    general_.load(general, broken_);
    if (!general_.pattern)
      broken_ = true;
    premium_.load(m.premium_rate(), broken_);
    tollFree_.load(m.toll_free(), broken_);
    sharedCost_.load(m.shared_cost(), broken_);
    voip_.load(m.voip(), broken_);
    personal_.load(m.personal_number(), broken_);
    pager_.load(m.pager(), broken_);
    uan_.load(m.uan(), broken_);
    voicemail_.load(m.voicemail(), broken_);
    fixedLine_.load(m.fixed_line(), broken_);
    mobile_.load(m.mobile(), broken_);
    sameMobileAndFixedLine_ = m.same_mobile_and_fixed_line_pattern();
    if (m.has_leading_digits())
      leadingDigits_ = compile(m.leading_digits(), broken_);
    if (!m.national_prefix_for_parsing().empty())
      nationalPrefix_ = compile(m.national_prefix_for_parsing(), broken_);
    rewritesNationalPrefix_ = !m.national_prefix_transform_rule().empty();
    if (!m.international_prefix().empty())
      international_ = compile(m.international_prefix(), broken_);
  }

  const PhoneMetadata& metadata_;
  const std::string code_;
  // Written once under once_, read only after it.
  mutable std::once_flag once_;
  mutable bool broken_ = false;
  mutable std::uint32_t possible_ = 0;  // lengths of whole numbers and of local ones
  mutable std::uint32_t whole_ = 0;     // of whole numbers
  mutable std::uint32_t localOnly_ = 0; // of numbers dialled only within an area
  mutable std::size_t longest_ = 0;     // of whole numbers
  mutable Desc general_, premium_, tollFree_, sharedCost_, voip_, personal_, pager_, uan_,
      voicemail_, fixedLine_, mobile_;
  mutable bool sameMobileAndFixedLine_ = false;
  mutable std::unique_ptr<RE2> leadingDigits_;
  mutable std::unique_ptr<RE2> nationalPrefix_;
  mutable bool rewritesNationalPrefix_ = false;
  mutable std::unique_ptr<RE2> international_;
};

namespace {

// The regions that share a country code, in the library's order; the first is the one whose
// plan parses and sizes every number of the code.
struct Country {
  std::vector<const Plan*> regions; // empty for a code the library does not know
  bool usable = true;               // false: the library knows the code, only it can read it
};

class Plans {
public:
  Plans() {
    if (!collection_.ParseFromArray(i18n::phonenumbers::metadata_get(),
                                    i18n::phonenumbers::metadata_size()))
      return;
    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    std::array<const Plan*, kCodes> nonGeographic{};
    for (const PhoneMetadata& m : collection_.metadata()) {
      const Plan& plan = plans_.emplace_back(m);
      if (m.id() == "001") {
        if (m.country_code() > 0 && m.country_code() < kCodes)
          nonGeographic[static_cast<std::size_t>(m.country_code())] = &plan;
      } else {
        byRegion_.emplace_back(m.id(), &plan);
      }
    }
    std::sort(byRegion_.begin(), byRegion_.end());
    for (int code = 1; code < kCodes; ++code) {
      std::list<std::string> regions;
      util.GetRegionCodesForCountryCallingCode(code, &regions);
      Country& country = countries_[static_cast<std::size_t>(code)];
      for (const std::string& region : regions) {
        const Plan* plan = nonGeographic[static_cast<std::size_t>(code)];
        if (region != "001")
          plan = this->region(region);
        country.usable = country.usable && plan;
        country.regions.push_back(plan);
      }
    }
  }

  // The country of a code the library knows; null otherwise.
  const Country* country(unsigned code) const {
    if (code == 0 || code >= kCodes || countries_[code].regions.empty())
      return nullptr;
    return &countries_[code];
  }

  // The plan of a region the library knows by that code; null otherwise.
  const Plan* region(std::string_view id) const {
    const auto at = std::lower_bound(byRegion_.begin(), byRegion_.end(), id,
                                     [](const auto& entry, std::string_view key) {
                                       return std::string_view(entry.first) < key;
                                     });
    return at != byRegion_.end() && at->first == id ? at->second : nullptr;
  }

private:
  static constexpr int kCodes = 1000;
  PhoneMetadataCollection collection_;
  std::deque<Plan> plans_; // the countries and regions point into it
  std::vector<std::pair<std::string, const Plan*>> byRegion_;
  std::array<Country, kCodes> countries_;
};

const Plans& plans() {
  // Read-only once built; built on the first check, from any thread.
  static const Plans instance;
  return instance;
}

bool usable(const Country& country) {
  if (!country.usable)
    return false;
  for (const Plan* plan : country.regions) {
    if (!plan->ready())
      return false;
  }
  return true;
}

// The library's region for a number of a shared code: the first that claims it by its leading
// digits, or else by knowing its type.
Kind kindOf(const Country& country, std::string_view national) {
  if (country.regions.size() == 1)
    return country.regions.front()->kind(national);
  for (const Plan* plan : country.regions) {
    if (plan->hasLeadingDigits()) {
      if (plan->claims(national))
        return plan->kind(national);
    } else if (const Kind kind = plan->kind(national); kind != Kind::Unknown) {
      return kind;
    }
  }
  return Kind::Unknown;
}

// Today's rules on a parsed number, and whether it is valid; `whole` is its E.164 digits.
Reading judge(const Country& country, std::string_view national, std::string_view whole) {
  if (!country.regions.front()->possible(national))
    return {invalid(), 0};
  const Checked number = valid(whole);
  const Kind kind = kindOf(country, national);
  const std::uint64_t validNumber = kind == Kind::Unknown ? 0 : number.e164;
  if (kind == Kind::CannotBeMobile)
    return {{0, Problem::NotMobile, 0}, validNumber};
  return {number, validNumber};
}

// The same with the library's calls. The instance and these calls are safe from any thread: its
// caches take a lock.
Reading judgeWithLibrary(const PhoneNumber& parsed) {
  const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
  if (!util.IsPossibleNumber(parsed))
    return {invalid(), 0};
  std::string national;
  util.GetNationalSignificantNumber(parsed, &national);
  const Checked number = valid(std::to_string(parsed.country_code()) + national);
  const std::uint64_t validNumber = util.IsValidNumber(parsed) ? number.e164 : 0;
  // Only a valid number has a type other than UNKNOWN, and an invalid one that is possible stays
  // usable: the metadata may lag behind new ranges.
  if (cannotBeMobile(util.GetNumberType(parsed)))
    return {{0, Problem::NotMobile, 0}, validNumber};
  return {number, validNumber};
}

} // namespace

const Plan* regionPlan(std::string_view region) {
  return plans().region(region);
}

Reading checkWithLibrary(std::string_view digits) {
  PhoneNumber parsed;
  if (PhoneNumberUtil::GetInstance()->Parse(std::string("+").append(digits), "ZZ", &parsed) !=
      PhoneNumberUtil::NO_PARSING_ERROR)
    return {invalid(), 0};
  return judgeWithLibrary(parsed);
}

Reading checkWithLibrary(std::string_view digits, const Plan& region) {
  PhoneNumber parsed;
  if (PhoneNumberUtil::GetInstance()->Parse(std::string(digits), region.id(), &parsed) !=
      PhoneNumberUtil::NO_PARSING_ERROR)
    return {invalid(), 0};
  return judgeWithLibrary(parsed);
}

std::optional<Reading> checkFast(std::string_view digits) {
  if (digits.empty())
    return std::nullopt;
  // No country code begins with 0, and the library's parse refuses the number, slowly: a list of
  // numbers written with a trunk 0 would pay for it on every one.
  if (digits.front() == '0')
    return Reading{invalid(), 0};
  // Country codes are prefix-free: the first prefix that is one is the one.
  const Country* country = nullptr;
  std::size_t codeLength = 1;
  for (unsigned code = 0; codeLength <= 3 && codeLength < digits.size(); ++codeLength) {
    code = code * 10 + static_cast<unsigned>(digits[codeLength - 1] - '0');
    if ((country = plans().country(code)))
      break;
  }
  if (!country || !usable(*country))
    return std::nullopt;
  const std::string_view national = digits.substr(codeLength);
  if (national.size() < kMinNational || national.size() > kMaxNational || national.front() == '0')
    return std::nullopt;
  if (country->regions.front()->startsWithNationalPrefix(national))
    return std::nullopt;
  return judge(*country, national, digits);
}

// The library's parse with a region, step by step, wherever RE2 can take the step.
std::optional<Reading> checkFast(std::string_view digits, const Plan& region) {
  const Country* country = plans().country(static_cast<unsigned>(region.countryCode()));
  if (!country || !usable(*country) || digits.size() < kMinNational ||
      region.startsWithInternationalPrefix(digits))
    return std::nullopt;
  // The region's own country code in front goes where the number fits the plan better without
  // it, or is too long with it; the code's main region then reads the rest.
  std::string_view national = digits;
  const Plan* plan = &region;
  if (digits.starts_with(region.code())) {
    const auto rest = region.withoutNationalPrefix(digits.substr(region.code().size()));
    if (!rest)
      return std::nullopt;
    if ((!region.viable(digits) && region.viable(*rest)) || region.tooLong(digits)) {
      national = *rest;
      plan = country->regions.front();
    }
  }
  const auto rest = plan->withoutNationalPrefix(national);
  if (!rest)
    return std::nullopt;
  if (rest->size() != national.size() && plan->keepsWithoutNationalPrefix(*rest))
    national = *rest;
  if (national.size() < kMinNational || national.size() > kMaxNational || national.front() == '0')
    return std::nullopt;
  std::string whole(region.code());
  whole += national;
  return judge(*country, national, whole);
}

} // namespace morvel::phones::detail
