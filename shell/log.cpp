#include "shell/shell.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace morvel::shell {

void logError(std::string_view message) {
  // One write per line so lines from concurrent calls never interleave.
  static std::mutex mutex;
  std::string line = "ERR | ";
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

} // namespace morvel::shell
