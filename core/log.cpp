#include "core/log.h"

#include "core/posix.h"

#include <mutex>
#include <string>
#include <unistd.h>

namespace morvel {

void logError(std::string_view message) {
  // Standard error is the process's own, so its lock is too: lines from concurrent calls never
  // interleave, even when a long one needs more than one write.
  static std::mutex mutex;
  std::string line = "ERR | ";
  line.append(message);
  line.push_back('\n');
  std::lock_guard lock(mutex);
  posix::writeAll(STDERR_FILENO, line);
}

} // namespace morvel
