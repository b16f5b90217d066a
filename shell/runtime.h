#pragma once

// The two scripts the shell places at the top of the page: the transport, which carries a call
// to the native side and back, and the call runtime, which builds the page's binding objects.

#include <string>
#include <string_view>
#include <vector>

namespace morvel::shell {

// The native message handler the transport posts to.
inline constexpr std::string_view kMessageHandler = "morvel";

// Both scripts as <script> elements, transport first.
std::string headScripts(std::string_view boundName, const std::vector<std::string>& methods);

} // namespace morvel::shell
