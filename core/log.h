#pragma once

// The program's error lines on standard error, one writer for every part.

#include <string_view>

namespace morvel {

// Writes "ERR | <message>\n" to standard error as one line, whole even when threads log at once.
void logError(std::string_view message);

} // namespace morvel
