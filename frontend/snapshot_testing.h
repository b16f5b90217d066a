#pragma once

#include <string>

namespace morvel::frontend::testing {

// Writes what the app's web view shows to `pngPath`. Call from a test body while the app runs;
// returns an error text, or empty on success.
std::string saveSnapshot(const std::string& pngPath);

} // namespace morvel::frontend::testing
