#pragma once

// The App's answers as the page gets them, for tests that check what the page would word.

#include "core/result.h"
#include "shell/bindings.h"

#include <nlohmann/json.hpp>
#include <string>

namespace morvel::app::testing {

// The value, or the object the page's call fails with.
template <class T> nlohmann::json pageAnswer(const Result<T>& r) {
  return r.error ? shell::failureObject(*r.error) : nlohmann::json(r.value);
}

// The code the page words: the failure's, or the value's own (a code, or an object with one).
template <class T> std::string codeOf(const Result<T>& r) {
  const nlohmann::json answer = pageAnswer(r);
  return answer.is_object() ? answer.value("code", "") : answer.get<std::string>();
}

} // namespace morvel::app::testing
