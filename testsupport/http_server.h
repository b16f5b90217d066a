#pragma once

// A loopback HTTP/1.1 server for tests. Usage:
//
//   testsupport::HttpServer server;
//   server.route("/page", [](const testsupport::Request& r) {
//     return testsupport::Response{200, "text/html", "<p>hi</p>"};
//   });
//   fetch(server.url() + "/page?x=1");   // "http://127.0.0.1:<port>/page?x=1"
//   server.requests();                   // every request received so far, in order
//
// Routes match the path without its query; an unknown path gets 404. Handlers run on the
// server's one thread, so they must not block for long. Routes may be added at any time. The
// destructor stops the server and joins its thread.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace morvel::testsupport {

struct Request {
  std::string method;
  std::string target;                         // path and query, as sent
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  Response(int code = 200, std::string type = "text/html; charset=utf-8", std::string text = {})
      : status(code), contentType(std::move(type)), body(std::move(text)) {}

  int status;
  std::string contentType;
  std::string body;
  std::map<std::string, std::string> headers; // extra headers
};

using Handler = std::function<Response(const Request&)>;

class HttpServer {
public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(const std::string& path, Handler handler);
  std::string url() const; // "http://127.0.0.1:<port>"
  int port() const;
  std::vector<Request> requests() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace morvel::testsupport
