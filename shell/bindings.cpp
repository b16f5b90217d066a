/*
 * Looks up a bound method by name, parses the argument text and turns the outcome into a Reply. An
 * unknown name, unreadable arguments or an exception becomes a logged kCallFailed reply, while an
 * error the method returned passes through unlogged.
 */
#include "shell/bindings.h"

namespace morvel::shell {

namespace {

Reply failure(std::string text) {
  return Reply{nullptr, Error{std::string(kCallFailed), std::move(text)}, true};
}

} // namespace

nlohmann::json failureObject(const Error& error) {
  // Data that is not an object, such as an array, is dropped. Code and detail are written last, so
  // they win over data keys of the same name.
  nlohmann::json out = error.data.is_object() ? error.data : nlohmann::json::object();
  out["code"] = error.code;
  out["detail"] = error.detail;
  return out;
}

Reply Bindings::call(const std::string& name, const std::string& argsJson) const {
  auto it = methods_.find(name);
  if (it == methods_.end())
    return failure("method '" + name + "' not registered");

  nlohmann::json args;
  try {
    args = nlohmann::json::parse(argsJson);
  } catch (const nlohmann::json::exception& e) {
    return failure(std::string("error parsing arguments: ") + e.what());
  }

  try {
    auto answer = it->second(args);
    if (answer.error)
      return Reply{nullptr, std::move(*answer.error), false};
    return Reply{std::move(answer.value), std::nullopt, false};
  } catch (const detail::ArgumentError& e) {
    return failure(std::string("error parsing arguments: ") + e.what());
  } catch (const std::exception& e) {
    return failure(e.what());
  } catch (...) {
    return failure("unknown error");
  }
}

std::vector<std::string> Bindings::names() const {
  std::vector<std::string> out;
  out.reserve(methods_.size());
  for (const auto& [name, _] : methods_)
    out.push_back(name);
  return out;
}

} // namespace morvel::shell
