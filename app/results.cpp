#include "app/results.h"

#include "app/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::app {

namespace {

std::string csvField(std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos)
    return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + '"';
}

std::string statusName(Status s) {
  switch (s) {
  case Status::Sent:
    return "sent";
  case Status::NotSent:
    return "not_sent";
  case Status::NotReached:
    break;
  }
  return "not_reached";
}

std::string systemError(const std::string& what, int err) {
  return "导出失败: " + what + ": " + std::strerror(err);
}

} // namespace

std::string reasonLine(const Outcome& outcome) {
  std::string text(reasonText(outcome.code));
  return outcome.detail.empty() ? text : text + ": " + outcome.detail;
}

std::string isoLocalTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out = buf;
  // strftime gives +0800; ISO 8601's extended form wants +08:00.
  if (out.size() >= 5)
    out.insert(out.size() - 2, 1, ':');
  return out;
}

std::string exportFileName(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "morvel-results-%Y%m%d-%H%M%S.csv", &local);
  return buf;
}

std::string resultsCsv(const std::vector<ContactResult>& contacts) {
  std::string out = "\xEF\xBB\xBFname,phone,status,reason,time\r\n";
  for (const auto& c : contacts) {
    const std::string reason = c.status == Status::NotSent ? reasonLine(c.outcome) : "";
    out += csvField(c.contact.Name) + ',' + csvField(c.contact.Phone) + ',' + statusName(c.status) +
           ',' + csvField(reason) + ',' + csvField(c.time) + "\r\n";
  }
  return out;
}

std::string writeFileWhole(const std::string& path, std::string_view content) {
  const auto slash = path.rfind('/');
  // Beside the target, so the rename stays on one file system.
  std::string temp =
      (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ".morvel-export-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0)
    return systemError(path, errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return systemError(path, err);
  };
  // mkstemp makes the file private; an export is an ordinary document. (Reading the umask
  // would mean changing it, which races with other threads.)
  if (::fchmod(fd, 0644) != 0)
    return fail(errno);
  for (std::size_t done = 0; done < content.size();) {
    const auto n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0)
    return fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return systemError(path, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return systemError(path, err);
  }
  return {};
}

} // namespace morvel::app
