#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace morvel {

// Why a call failed: a short snake_case `code` for the program to act on, the text a person
// reads as it is (empty where the page words the code itself), and the figures or names the
// page's words for the code need, as an object (null for none).
struct Error {
  std::string code;
  std::string detail;
  nlohmann::json data{};

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) {
    os << e.code << ": " << e.detail;
    return e.data.is_null() ? os : os << " " << e.data.dump();
  }
};

// A value together with an error, for the calls that report failure by return rather than by
// throwing. When `error` is set, `value` holds the type's empty value.
template <class T> struct Result {
  T value{};
  std::optional<Error> error;

  static Result ok(T v) { return Result{std::move(v), std::nullopt}; }
  static Result fail(Error e) { return Result{T{}, std::move(e)}; }
  explicit operator bool() const { return !error; }
};

} // namespace morvel
