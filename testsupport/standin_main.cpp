// The stand-in web client as a process of its own, for end-to-end runs: prints its port, serves
// until its standard input closes, and answers GET /deliveries with what it recorded.

#include "testsupport/standin.h"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main(int argc, char** argv) {
  const std::string publicUrl = argc > 1 ? argv[1] : "";
  morvel::testsupport::StandIn standIn(publicUrl, morvel::testsupport::Chat::ViaLink);
  std::printf("%s\n", standIn.url().c_str());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "deliveries")
      continue;
    auto out = nlohmann::json::array();
    for (const auto& d : standIn.deliveries())
      out.push_back({{"phone", d.phone}, {"text", d.text}});
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);
  }
}
