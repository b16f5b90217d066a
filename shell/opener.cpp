#include "shell/shell.h"
#include "shell/testing.h"

#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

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

bool runAndWait(const std::string& program, const std::string& url) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR)
      return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

void openInSystemBrowser(Context*, const std::string& url) {
  if (!runAndWait(currentOpener(), url))
    logError("Unable to open default system browser");
}

void testing::setSystemBrowserOpener(std::string program) {
  std::lock_guard lock(openerMutex);
  opener = std::move(program);
}

} // namespace morvel::shell
