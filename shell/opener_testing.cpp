#include "shell/opener.h"
#include "shell/testing.h"

namespace morvel::shell {

void testing::setSystemBrowserOpener(std::string program) {
  detail::replaceOpener(std::move(program));
}

} // namespace morvel::shell
