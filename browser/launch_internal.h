#pragma once

// Pieces of the launch that tests reach directly. Private to the library.

#include "core/posix.h"

#include <chrono>
#include <string>
#include <vector>

namespace morvel::browser::detail {

inline constexpr const char* kRevision = "1321438";

// The private folder that holds the profiles: $XDG_RUNTIME_DIR/morvel when that is set, else
// $TMPDIR/morvel-<uid>; 0700, ours, not a link. When someone else planted the latter, a new
// mkdtemp folder of this process serves instead.
std::string profileRoot();

// A profile folder and the lock that says a browser of ours may be using it.
struct Profile {
  std::string path;
  posix::FileLock lock;
  bool remembered = false; // kept when the browser ends
};

// A new, empty profile folder, <profileRoot>/user-data/<16 hex>, mode 0700, with an flock held on
// the folder itself. Whoever holds the lock (the guard, once it has started) keeps it alive.
Profile makeProfileDir();

// The remembered profile at `dir`, made when missing, checked, and locked through <dir>.lock.
// Throws Error saying why a folder cannot be used, or ProfileInUse.
Profile openRememberedProfile(const std::string& dir);

// Removes the profile folders whose guard has ended without removing them (it was killed).
void removeStaleProfiles();

// The browser's command-line switches, sorted.
std::vector<std::string> launchSwitches(const std::string& profileDir, bool headless);
// <cache>/morvel/chromium, resolved through links.
std::string cacheRoot();
// The pinned build's executable, tested, or downloaded again when missing or failing the test; a
// transfer slower than 1 KiB/s for `stallLimit` is given up. Call with the cache lock held.
std::string ensurePinnedBrowser(std::chrono::seconds stallLimit);

// The cache folder's lock, waited for while another Morvel checks or downloads the build.
posix::FileLock lockCache();
std::string lockFilePath();

} // namespace morvel::browser::detail
