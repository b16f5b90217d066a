/*
 * Small helpers that set up a test's surroundings (environment, files) and look at the outcome on
 * disk and in /proc. Those that wait or probe report by their return value and leave the verdict
 * to the test.
 */
#pragma once

// Helpers shared by the driver's tests.

#include "core/temp_dir_testing.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace morvel::browser::test {

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // An unset variable leaves old_ empty, which the destructor tells apart from one set to "".
    if (const char* old = getenv(name))
      old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  // Only the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// The final 0 keeps a CHROME_PATH that is already set.
inline void useSystemChromium() {
  setenv("CHROME_PATH", "/usr/bin/chromium", 0);
}

using morvel::TempDir;

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  // Sets the exact mode, which the umask would otherwise narrow.
  chmod(path.c_str(), mode);
}

inline bool pathExists(const std::string& path) {
  // lstat does not follow links, so a dangling link counts as existing.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Polls `done` until it holds or `limit` passes; returns whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool processAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty())
    return false;
  // The state letter stands two past the last parenthesis: "12 (x) Z" is a zombie, ended but not
  // reaped, and counts as dead.
  size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

} // namespace morvel::browser::test
