// The remembered login: a profile folder that outlives its browser, for one Morvel at a time.

#include "browser/browser.h"
#include "browser/launch_internal.h"
#include "browser/profile_removal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
  const auto check = posix::privateFolder(path, posix::Strictness::Refuse);
  switch (check.problem) {
  case posix::FolderCheck::None:
    return;
  case posix::FolderCheck::Failed:
    refuse(path, errnoText(check.error));
  case posix::FolderCheck::Link:
    refuse(path, "it is a symbolic link");
  case posix::FolderCheck::NotFolder:
    refuse(path, "it is not a folder");
  case posix::FolderCheck::OtherOwner:
    refuse(path, "it belongs to another user (uid " + std::to_string(check.owner) + ")");
  case posix::FolderCheck::OpenToOthers: {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(check.mode));
    refuse(path, std::string("its mode ") + mode + " lets other users in; it must be 0700");
  }
  }
}

// Makes what is missing of `path`, 0700 as the XDG base directories want them.
void makeFolders(const std::string& path, bool parents) {
  try {
    parents ? posix::makeFolders(path) : posix::makeFolder(path);
  } catch (const posix::SystemError& e) {
    refuse(path, parents ? e.what() : errnoText(e.error()));
  }
}

} // namespace

namespace detail {

Profile openRememberedProfile(const std::string& dir) {
  Profile profile{normalised(dir), {}, true};
  const std::string parent = parentOf(profile.path);
  if (parent == profile.path)
    refuse(profile.path, "it has no parent folder");
  makeFolders(parent, true);
  requireOurPrivateFolder(parent);
  try {
    profile.lock = posix::FileLock::tryLock(lockPathOf(profile.path));
  } catch (const posix::SystemError& e) {
    refuse(profile.path, e.what());
  }
  if (!profile.lock)
    throw ProfileInUse(profile.path);
  makeFolders(profile.path, false);
  requireOurPrivateFolder(profile.path);
  // With the lock held no browser of ours runs on it: what a killed one left is stale.
  clearSingleton(profile.path);
  return profile;
}

} // namespace detail

std::string rememberedProfileDir() {
  // The base directory specification has relative values ignored.
  if (const std::string data = posix::xdgDir(posix::Xdg::Data); !data.empty())
    return normalised(data + "/morvel/profile");
  throw Error("cannot place the remembered login: neither XDG_DATA_HOME nor HOME is set");
}

void forgetProfile(const std::string& profileDir) {
  const std::string path = normalised(profileDir);
  const std::string parent = parentOf(path);
  if (parent == path)
    return;
  if (const auto check = posix::privateFolder(parent, posix::Strictness::Refuse);
      check.problem == posix::FolderCheck::Failed && check.error == ENOENT)
    return; // nothing was ever remembered there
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
