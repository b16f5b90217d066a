// The remembered login: a profile folder that outlives its browser, for one Morvel at a time.

#include "browser/browser.h"
#include "browser/launch_internal.h"
#include "browser/profile_removal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace morvel::browser {

namespace {

using posix::errnoText;

std::string normalised(const std::string& dir) {
  std::string path = std::filesystem::absolute(dir).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lockPathOf(const std::string& profile) {
  return profile + ".lock";
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
  throw Error("cannot use " + path + " for the remembered login: " + why);
}

// The browser's data and the login in it are for our eyes only, and a link could lead anywhere.
void requireOurPrivateFolder(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    refuse(path, errnoText(errno));
  if (S_ISLNK(st.st_mode))
    refuse(path, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode))
    refuse(path, "it is not a folder");
  if (st.st_uid != geteuid())
    refuse(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refuse(path, std::string("its mode ") + mode + " lets other users in; it must be 0700");
  }
}

// Makes the folders of `path` that are missing, 0700 as the XDG base directories want them.
void makeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      refuse(path, errnoText(prefix));
    if (slash == std::string::npos)
      return;
  }
}

} // namespace

namespace detail {

Profile openRememberedProfile(const std::string& dir) {
  Profile profile{normalised(dir), {}, true};
  const std::string parent = parentOf(profile.path);
  if (parent == profile.path)
    refuse(profile.path, "it has no parent folder");
  makeFolders(parent);
  requireOurPrivateFolder(parent);
  try {
    profile.lock = posix::FileLock::tryLock(lockPathOf(profile.path));
  } catch (const posix::SystemError& e) {
    refuse(profile.path, e.what());
  }
  if (!profile.lock)
    throw ProfileInUse(profile.path);
  if (mkdir(profile.path.c_str(), 0700) != 0 && errno != EEXIST)
    refuse(profile.path, errnoText(errno));
  requireOurPrivateFolder(profile.path);
  // With the lock held no browser of ours runs on it: what a killed one left is stale.
  clearSingleton(profile.path);
  return profile;
}

} // namespace detail

std::string rememberedProfileDir() {
  // The base directory specification has relative values ignored.
  if (const char* data = getenv("XDG_DATA_HOME"); data && *data == '/')
    return normalised(data) + "/morvel/profile";
  if (const char* home = getenv("HOME"); home && *home)
    return normalised(home) + "/.local/share/morvel/profile";
  throw Error("cannot place the remembered login: neither XDG_DATA_HOME nor HOME is set");
}

void forgetProfile(const std::string& profileDir) {
  const std::string path = normalised(profileDir);
  const std::string parent = parentOf(path);
  struct stat st {};
  if (parent == path || (lstat(parent.c_str(), &st) != 0 && errno == ENOENT))
    return;
  requireOurPrivateFolder(parent);
  posix::FileLock lock;
  try {
    lock = posix::FileLock::tryLock(lockPathOf(path));
  } catch (const posix::SystemError& e) {
    throw Error("cannot forget the remembered login: " + std::string(e.what()));
  }
  if (!lock)
    throw ProfileInUse(path);
  try {
    posix::removeTree(path);
  } catch (const posix::SystemError& e) {
    throw Error("cannot forget the remembered login: " + std::string(e.what()));
  }
}

} // namespace morvel::browser
