// Chromium's singleton files are its own layout, known only here; core removes the profile.
#include "browser/profile_removal.h"

#include "core/posix.h"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::browser::detail {
namespace {

bool isOurs(const std::string& path, mode_t type) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == geteuid();
}

} // namespace

// The profile's SingletonSocket links to <temp>/<brand>.XXXXXX/SingletonSocket.
std::string singletonFolderOf(const std::string& profileDir) {
  char target[PATH_MAX];
  ssize_t n = readlink((profileDir + "/SingletonSocket").c_str(), target, sizeof target - 1);
  if (n <= 0 || target[0] != '/')
    return {};
  std::string socket(target, static_cast<size_t>(n));
  size_t slash = socket.rfind('/');
  if (slash == 0 || socket.compare(slash, std::string::npos, "/SingletonSocket") != 0)
    return {};
  return socket.substr(0, slash);
}

// Only the socket and the cookie link the browser put there are removed, so rmdir leaves any other
// folder alone.
void removeSingletonFolder(const std::string& folder) noexcept {
  try {
    if (folder.empty() || !isOurs(folder, S_IFDIR))
      return;
    if (std::string socket = folder + "/SingletonSocket"; isOurs(socket, S_IFSOCK))
      unlink(socket.c_str());
    if (std::string cookie = folder + "/SingletonCookie"; isOurs(cookie, S_IFLNK))
      unlink(cookie.c_str());
    rmdir(folder.c_str());
  } catch (...) {
  }
}

// Left in place, a lock link whose process number has since gone to another browser makes the
// next browser on the profile take it for in use, and give up.
void clearSingleton(const std::string& profileDir) noexcept {
  try {
    removeSingletonFolder(singletonFolderOf(profileDir));
    for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"})
      if (std::string link = profileDir + "/" + name; isOurs(link, S_IFLNK))
        unlink(link.c_str());
  } catch (...) {
  }
}

void removeProfile(const std::string& profileDir) noexcept {
  try {
    removeSingletonFolder(singletonFolderOf(profileDir));
    posix::removeTree(profileDir);
  } catch (...) {
  }
}

} // namespace morvel::browser::detail
