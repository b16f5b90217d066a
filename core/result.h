#pragma once

#include <optional>
#include <string>
#include <utility>

namespace morvel {

// A value together with an error, for the calls that report failure by return rather than by
// throwing. When `error` is set, `value` holds the type's empty value.
template <class T> struct Result {
  T value{};
  std::optional<std::string> error;

  static Result ok(T v) { return Result{std::move(v), std::nullopt}; }
  static Result fail(std::string e) { return Result{T{}, std::move(e)}; }
  explicit operator bool() const { return !error; }
};

} // namespace morvel
