/*
 * Hands a test's opener program on to the process-wide replacement.
 */
#include "shell/opener.h"
#include "shell/shell_testing.h"

namespace morvel::shell {

void testing::setSystemBrowserOpener(std::string program) {
  detail::replaceOpener(std::move(program));
}

} // namespace morvel::shell
