#include "core/log.h"
#include "core/posix.h"
#include "shell/context.h"
#include "shell/shell.h"

#include <sys/wait.h>

namespace morvel::shell {

namespace {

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

void openInSystemBrowser(Context* ctx, const std::string& url) {
  if (!runAndWait(ctx ? ctx->options.systemBrowserOpener : kSystemBrowserOpener, url))
    logError("Unable to open default system browser");
}

} // namespace morvel::shell
