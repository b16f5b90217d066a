#pragma once

// Internal to the shell and its test support.

#include <string>

namespace morvel::shell::detail {

// Replaces the program openInSystemBrowser runs, process-wide.
void replaceOpener(std::string program);

} // namespace morvel::shell::detail
