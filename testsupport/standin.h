#pragma once

// A local stand-in for the web client, for tests and benchmarks: "/" is the login page and
// "/send?phone=<n>" opens a chat whose box records what an Enter key-down sends. How a number's
// chat behaves is chosen per number.

#include "testsupport/http_server.h"

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace morvel::testsupport {

// Every chat's box behaves like the web client's rich editor: it sets up its caret when it gets
// the focus event and redraws itself from its own state, so an edit made without that event is
// undone.
enum class Chat {
  Opens,   // the chat is there right after load
  ViaLink, // an intermediate page with a link into the chat
  Never,   // no chat ever appears
  IgnoresEnter,
  Paragraphs,       // the box wraps each line in <p> and draws 😀 as <img alt="😀">
  Draft,            // the box already holds an unsent draft
  UndoesFirstEdit,  // the editor throws the first edit away
  RefusesText,      // the editor throws every edit away
  NeverLoads,       // the chat is there, but a resource of the page never answers
  StallsTyping,     // the page's timers never fire, so typing never ends
  DropsChatOnEnter, // sends, then the chat goes away: whether it left cannot be seen
};

struct Delivery {
  std::string phone; // as the page read it from its address
  std::string text;
  double timerMs = 0; // timer pauses the page was asked for before the message left
};
inline void PrintTo(const Delivery& d, std::ostream* os) {
  *os << "{" << d.phone << ": " << d.text << "}";
}

class StandIn {
public:
  // `publicUrl` is where the browser believes the pages come from (links into the chat point
  // there); empty means the server's own address. Numbers not set otherwise behave as `usual`.
  explicit StandIn(std::string publicUrl = {}, Chat usual = Chat::Opens);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  std::string url() const { return server_.url(); }
  void set(const std::string& phone, Chat behaviour);
  // Every chat but Never and NeverLoads is first reached through the intermediate page's link.
  void setLinkFirst(bool linkFirst);
  std::vector<Delivery> deliveries() const;
  // The targets of the /send requests, in order.
  std::vector<std::string> sendTargets() const;
  // The pages' own time from navigation start to their load event, summed over every page served.
  double pageMs() const;

private:
  Response sendPage(const Request& r);

  // Accepts connections but never reads or answers them: a resource that never loads.
  int silentSocket_ = -1;
  int silentPort_ = 0;

  mutable std::mutex mutex_;
  std::string publicUrl_;
  Chat usual_;
  bool linkFirst_ = false;
  std::map<std::string, Chat> behaviour_;
  std::vector<Delivery> deliveries_;
  double pageMs_ = 0;
  HttpServer server_;
};

} // namespace morvel::testsupport
