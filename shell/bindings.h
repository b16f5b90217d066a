#pragma once

// The registry of methods the page may call. Binding a method is one line:
//   bindings.bind("Send", &app, &App::Send);
// Parameters may be std::string, integers or bool; results void, std::string, integers, bool or
// Result<T> of those. Every failure reaches the page the same way: the call rejects with
// {code, detail, ...data}, a Result's error as it is and the shell's own faults as call_failed.

#include "core/result.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvel::shell {

// The code of a failure that is the shell's, not the method's: an unknown method, arguments that
// do not fit, an exception. Its detail says which.
inline constexpr std::string_view kCallFailed = "call_failed";

// What the page's call rejects with: the error's data, and its code and detail over them.
nlohmann::json failureObject(const Error& error);

// The answer to one call: a JSON result, or the failure. `logged` marks failures the shell
// reports on standard error (bad calls and exceptions), as opposed to errors a method returned.
struct Reply {
  nlohmann::json result;
  std::optional<Error> error;
  bool logged = false;
};

namespace detail {

template <class T> struct IsResult : std::false_type {};
template <class T> struct IsResult<Result<T>> : std::true_type {};

// Thrown while decoding arguments, before the method runs; the shell answers
// "error parsing arguments: <what()>".
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T> T decodeArg(const nlohmann::json& j, std::size_t index) {
  if (j.is_null())
    return T{};
  auto mismatch = [&](const char* want) {
    return ArgumentError("argument " + std::to_string(index) + ": cannot unmarshal " +
                         std::string(j.type_name()) + " into " + want);
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string())
      throw mismatch("string");
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean())
      throw mismatch("bool");
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer())
      throw mismatch("int");
    // A value the parameter cannot hold is refused rather than silently wrapped.
    if (j.is_number_unsigned()
            ? j.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<T>::max())
            : !std::in_range<T>(j.get<std::int64_t>()))
      throw ArgumentError("argument " + std::to_string(index) + ": number " + j.dump() +
                          " overflows int");
    return j.get<T>();
  } else {
    static_assert(sizeof(T) == 0, "unsupported parameter type");
  }
}

template <class R> Result<nlohmann::json> encode(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (r.error)
      return Result<nlohmann::json>::fail(std::move(*r.error));
    return Result<nlohmann::json>::ok(nlohmann::json(std::move(r.value)));
  } else {
    return Result<nlohmann::json>::ok(nlohmann::json(std::forward<R>(r)));
  }
}

} // namespace detail

class Bindings {
public:
  using Invoker = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

  template <class Obj, class R, class... Args>
  void bind(const std::string& name, Obj* obj, R (Obj::*method)(Args...)) {
    methods_[name] = [obj, method](const nlohmann::json& args) -> Result<nlohmann::json> {
      return invoke<R, std::decay_t<Args>...>(
          args, [&](auto&&... a) { return (obj->*method)(std::forward<decltype(a)>(a)...); });
    };
  }

  template <class R, class... Args>
  void bind(const std::string& name, std::function<R(Args...)> fn) {
    methods_[name] = [fn = std::move(fn)](const nlohmann::json& args) -> Result<nlohmann::json> {
      return invoke<R, std::decay_t<Args>...>(args, fn);
    };
  }

  bool has(const std::string& name) const { return methods_.contains(name); }

  // Runs the method on the calling thread. `args` is the JSON array text from the page.
  // Never throws: unknown names, bad arguments and exceptions become logged error replies.
  Reply call(const std::string& name, const std::string& argsJson) const;

  std::vector<std::string> names() const;

private:
  template <class R, class... Args, class F>
  static Result<nlohmann::json> invoke(const nlohmann::json& args, F&& f) {
    if (!args.is_array() || args.size() != sizeof...(Args))
      throw detail::ArgumentError("expected " + std::to_string(sizeof...(Args)) +
                                  " arguments, got " +
                                  std::to_string(args.is_array() ? args.size() : 0));
    return invokeAt<R, Args...>(args, std::forward<F>(f), std::index_sequence_for<Args...>{});
  }

  template <class R, class... Args, class F, std::size_t... I>
  static Result<nlohmann::json> invokeAt(const nlohmann::json& args, F&& f,
                                         std::index_sequence<I...>) {
    std::tuple<Args...> decoded{detail::decodeArg<Args>(args[I], I)...};
    if constexpr (std::is_void_v<R>) {
      std::apply(f, std::move(decoded));
      return Result<nlohmann::json>::ok(nullptr);
    } else {
      return detail::encode(std::apply(f, std::move(decoded)));
    }
  }

  std::map<std::string, Invoker> methods_;
};

} // namespace morvel::shell
