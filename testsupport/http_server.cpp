/*
 * Serves HTTP on a loopback port from one background thread. The accept loop gives each socket its
 * own Connection, which reads a request, has Impl::handle log and route it, writes the reply and
 * reads again while keep-alive holds. The route table and the log are shared with the caller's
 * threads under one mutex. The port is fixed before the thread starts, so reading it needs no
 * lock.
 */
#include "testsupport/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace morvel::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mu;
  std::map<std::string, Handler> routes;
  std::vector<Request> log;
  std::thread thread;
  int port = 0;

  Response handle(const Request& request) {
    // The handler is copied under the lock and called after its release, so a handler may itself
    // call route() or requests() without deadlock. Logging precedes the lookup, so a 404 is
    // recorded too.
    Handler handler;
    {
      std::lock_guard lock(mu);
      log.push_back(request);
      auto it = routes.find(request.path());
      if (it != routes.end())
        handler = it->second;
    }
    if (!handler)
      return Response{404, "text/plain", "not found"};
    return handler(request);
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // An error ends the accept loop, because only the success path queues the next accept.
      if (ec)
        return;
      std::make_shared<Connection>(this, std::move(socket))->read();
      accept();
    });
  }

  struct Connection : std::enable_shared_from_this<Connection> {
    Impl* server;
    beast::tcp_stream stream;
    // Kept across requests, since one read may already pull in bytes of the next request.
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // A member rather than a local, because async_write needs the message alive until its
    // completion handler runs.
    http::response<http::string_body> response;

    Connection(Impl* s, tcp::socket socket) : server(s), stream(std::move(socket)) {}

    void read() {
      request = {};
      // The captured self keeps the connection alive while the read is pending. On an error
      // nothing new is started, so the last reference goes and the socket closes.
      http::async_read(stream, buffer, request,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (!ec)
                           self->respond();
                       });
    }

    void respond() {
      Request r{
          std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // When a header is repeated, the last value wins.
        r.headers[name] = std::string(field.value());
      }
      Response out = server->handle(r);
      response = {};
      response.version(11);
      response.result(static_cast<unsigned>(out.status));
      response.set(http::field::content_type, out.contentType);
      // set() replaces, so a Content-Type among the extra headers overrides contentType.
      for (const auto& [name, value] : out.headers)
        response.set(name, value);
      response.body() = std::move(out.body);
      response.keep_alive(request.keep_alive());
      // Must follow the body, from whose size it sets Content-Length.
      response.prepare_payload();
      http::async_write(stream, response,
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec || !self->response.keep_alive()) {
                            beast::error_code ignored;
                            self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                            return;
                          }
                          self->read();
                        });
    }
  };
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which can be read back only after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  impl_->io.stop();
  // A handler in progress finishes first; joining here keeps Impl alive for as long as the thread
  // uses it.
  impl_->thread.join();
}

void HttpServer::route(const std::string& path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = std::move(handler);
}

int HttpServer::port() const {
  return impl_->port;
}

std::string HttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

} // namespace morvel::testsupport
