#pragma once

// The wire under a Connection: whole DevTools messages out and in. Private to the library.

#include "core/posix.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morvel::browser {

// Chromium's replies are never near this; a page's own console output can be far larger.
inline constexpr std::size_t kMaxMessage = 32u << 20;

class Transport {
public:
  // Called on the transport's one reader thread, in the order the messages came.
  class Receiver {
  public:
    virtual ~Receiver() = default;
    virtual void onMessage(std::string message) = 0;
    // A message was too large and was dropped; `id` is its command id when it was a reply.
    virtual void onRefused(std::optional<int64_t> id, const std::string& text) = 0;
    // The last call: the stream ended or broke.
    virtual void onClosed(const std::string& reason) = 0;
  };

  virtual ~Transport() = default;
  // Starts the reader. Once only.
  virtual void start(Receiver& receiver) = 0;
  // Writes one message whole; false once the stream is broken or closed. Any thread.
  virtual bool send(const std::string& message) = 0;
  // Ends the stream and waits for the reader: once this returns, no Receiver call runs. Never
  // call it from the reader thread.
  virtual void close() = 0;
};

// NUL-delimited JSON over a stream descriptor, as --remote-debugging-pipe speaks it.
std::unique_ptr<Transport> pipeTransport(posix::Fd fd, std::size_t maxMessage = kMaxMessage);

} // namespace morvel::browser
