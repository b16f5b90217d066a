#pragma once

// Pieces of the launch that tests reach directly. Private to the library.

#include <string>
#include <vector>

namespace morvel::browser::detail {

inline constexpr const char* kRevision = "1321438";

// The driver's own folder in the temporary folder: per user, 0700, ours, not a symlink.
std::string driverDir();
// A new, empty profile folder: <driverDir>/user-data/<16 hex>, mode 0700.
std::string makeProfileDir();
// The browser's command-line switches, sorted.
std::vector<std::string> launchSwitches(const std::string& profileDir, bool headless);
// <cache>/morvel/chromium
std::string cacheRoot();
// The pinned build's executable, tested, or downloaded again when missing or failing the test.
// Call with the cache lock held.
std::string ensurePinnedBrowser();

// flock on the cache folder's lock file, held while the object lives.
class CacheLock {
public:
  CacheLock();
  ~CacheLock();
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

private:
  int fd_ = -1;
};

std::string lockFilePath();

} // namespace morvel::browser::detail
