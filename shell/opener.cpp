#include "shell/opener.h"

#include "core/log.h"
#include "core/posix.h"
#include "shell/shell.h"

#include <mutex>
#include <sys/wait.h>

namespace morvel::shell {

namespace {

std::mutex openerMutex;
std::string opener =
#ifdef __APPLE__
    "open";
#else
    "xdg-open";
#endif

std::string currentOpener() {
  std::lock_guard lock(openerMutex);
  return opener;
}

// The opener gets no descriptor of ours, not even the standard ones: it may start a browser that
// outlives us and would keep them open.
bool runAndWait(const std::string& program, const std::string& url) {
  posix::SpawnOptions options;
  options.searchPath = true;
  pid_t pid = 0;
  try {
    pid = posix::spawn({program, url}, options);
  } catch (const posix::SystemError&) {
    return false;
  }
  auto status = posix::waitFor(pid);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

} // namespace

void openInSystemBrowser(Context*, const std::string& url) {
  if (!runAndWait(currentOpener(), url))
    logError("Unable to open default system browser");
}

void detail::replaceOpener(std::string program) {
  std::lock_guard lock(openerMutex);
  opener = std::move(program);
}

} // namespace morvel::shell
