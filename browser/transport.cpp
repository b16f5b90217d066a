/*
 * Carries NUL-delimited messages over one descriptor. A sender appends the NUL and writes under a
 * mutex, while a single reader thread cuts the incoming bytes at each NUL and hands whole messages
 * to the receiver. Both sides share a flag that, once set, makes further sends fail. Closing shuts
 * the stream down first, which ends the reader, and then joins it.
 */
#include "browser/transport.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace morvel::browser {

namespace {

// The id of a reply too large to parse, from its first bytes: Chromium writes "id" first.
std::optional<int64_t> leadingId(const std::string& head) {
  const std::string prefix = "{\"id\":";
  if (head.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  int64_t id = 0;
  size_t i = prefix.size();
  size_t digits = 0;
  // Fifteen digits always fit in int64_t. A longer number fails the check below, since a digit
  // then stands where a comma or brace must.
  while (i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 15) {
    id = id * 10 + (head[i] - '0');
    ++i;
    ++digits;
  }
  if (digits == 0 || i >= head.size() || (head[i] != ',' && head[i] != '}'))
    return std::nullopt;
  return id;
}

class PipeTransport : public Transport {
public:
  PipeTransport(posix::Fd fd, size_t maxMessage) : fd_(std::move(fd)), max_(maxMessage) {}
  ~PipeTransport() override { close(); }

  void start(Receiver& receiver) override {
    // The thread keeps a reference, so the receiver must live until close() returns.
    thread_ = std::thread([this, &receiver] { readLoop(receiver); });
  }

  bool send(const std::string& message) override {
    // Held for the whole write, so messages from two threads cannot mix.
    std::lock_guard lock(writeMu_);
    if (broken_)
      return false;
    std::string framed = message;
    framed.push_back('\0');
    // A socket, so a browser gone is EPIPE here rather than a SIGPIPE for the program.
    if (!posix::writeAll(fd_.get(), framed))
      broken_ = true;
    return !broken_;
  }

  void close() override {
    std::call_once(closed_, [this] {
      // Comes before the lock is taken, because a blocked writer holds it.
      if (fd_)
        shutdown(fd_.get(), SHUT_RDWR); // wakes the reader and any blocked writer
      if (thread_.joinable())
        thread_.join();
      std::lock_guard lock(writeMu_);
      broken_ = true;
    });
  }

private:
  void readLoop(Receiver& receiver) {
    std::string buffer;
    bool discarding = false; // inside a message that is too large
    std::string reason;
    std::vector<char> chunk(1 << 16);
    while (true) {
      ssize_t n = read(fd_.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        reason = posix::errnoText(errno);
        break;
      }
      if (n == 0) {
        reason = "the browser has ended";
        break;
      }
      const char* data = chunk.data();
      size_t size = static_cast<size_t>(n);
      while (size > 0) {
        const char* end = static_cast<const char*>(memchr(data, '\0', size));
        size_t take = end ? static_cast<size_t>(end - data) : size;
        if (!discarding) {
          buffer.append(data, take);
          // The NUL is not counted, so a message of exactly max_ bytes still passes.
          if (buffer.size() > max_) {
            discarding = true;
            receiver.onRefused(leadingId(buffer.substr(0, 64)),
                               "the browser sent a message larger than " +
                                   std::to_string(max_ >> 20) + " MiB; it was refused");
            // Swapping gives the large storage back, which clear() need not do.
            std::string().swap(buffer);
          } else if (end) {
            receiver.onMessage(std::move(buffer));
            buffer.clear();
          }
        }
        if (end)
          discarding = false;
        // For "ab", NUL, "cd", take is 2 and the step 3; "cd" then waits in buffer for the next
        // read.
        data += take + (end ? 1 : 0);
        size -= take + (end ? 1 : 0);
      }
    }
    {
      // Released before onClosed, so a send() from there returns false instead of deadlocking.
      std::lock_guard lock(writeMu_);
      broken_ = true;
    }
    receiver.onClosed(reason);
  }

  posix::Fd fd_;
  const size_t max_;
  std::mutex writeMu_;
  bool broken_ = false;
  std::thread thread_;
  std::once_flag closed_;
};

} // namespace

std::unique_ptr<Transport> pipeTransport(posix::Fd fd, size_t maxMessage) {
  return std::make_unique<PipeTransport>(std::move(fd), maxMessage);
}

} // namespace morvel::browser
