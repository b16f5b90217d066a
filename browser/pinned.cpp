// The cached pinned build: its test run, download and unpacking.

#include "browser/browser.h"
#include "browser/launch_internal.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace morvel::browser::detail {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoBrowser =
    "could not find a browser executable for linux (see CHROME_PATH in browser/browser.h): ";

std::vector<std::string> mirrors() {
  std::vector<std::string> bases;
  if (const char* env = getenv("MORVEL_BROWSER_MIRRORS"); env && *env) {
    std::istringstream in(env);
    for (std::string base; in >> base;)
      bases.push_back(base);
  } else {
    bases = {"https://storage.googleapis.com/chromium-browser-snapshots",
             "https://commondatastorage.googleapis.com/chromium-browser-snapshots",
             "https://registry.npmmirror.com/-/binary/chromium-browser-snapshots"};
  }
  for (auto& base : bases) {
    while (!base.empty() && base.back() == '/')
      base.pop_back();
    base += std::string("/Linux_x64/") + kRevision + "/chrome-linux.zip";
  }
  return bases;
}

void logLine(const std::string& text) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::cout << "[morvel-browser] " << stamp << " " << text << std::endl;
}

std::string randomSuffix() {
  return std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// One short headless run; a build that cannot start or crashes fails it.
bool passesTestRun(const std::string& executable) {
  if (access(executable.c_str(), X_OK) != 0)
    return false;
  std::string profile = makeProfileDir();
  std::vector<std::string> args = {executable,
                                   "--headless=new",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--user-data-dir=" + profile,
                                   "--dump-dom",
                                   "about:blank"};
  for (const auto& sw : launchSwitches(profile, false))
    if (sw == "--no-sandbox")
      args.push_back(sw);
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  bool ok = false;
  if (rc == 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (true) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        break;
      }
      if (r < 0 || std::chrono::steady_clock::now() > deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL); // helpers it may have left behind
  }
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  return ok;
}

struct Transfer {
  FILE* file = nullptr;
  std::string url;
  CURL* curl = nullptr;
  curl_off_t received = 0;
  std::chrono::steady_clock::time_point lastReport{};
  bool announced = false;
};

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (!t->announced) {
    t->announced = true;
    logLine("Download: " + t->url);
  }
  if (fwrite(data, 1, bytes, t->file) != bytes)
    return 0;
  t->received += static_cast<curl_off_t>(bytes);
  auto now = std::chrono::steady_clock::now();
  if (t->lastReport.time_since_epoch().count() != 0 &&
      now - t->lastReport < std::chrono::seconds(1))
    return bytes;
  t->lastReport = now;
  curl_off_t total = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
  char text[64];
  if (total > 0)
    std::snprintf(text, sizeof text, "Progress: %.2f%%",
                  100.0 * double(t->received) / double(total));
  else
    std::snprintf(text, sizeof text, "Progress: %.2f MB", double(t->received) / (1024.0 * 1024.0));
  logLine(text);
  return bytes;
}

// Fetches the archive from the first mirror that delivers bytes.
void download(const std::string& zipPath) {
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady)
    throw Error(std::string(kNoBrowser) + "libcurl cannot start");
  std::vector<std::string> tried;
  for (const auto& url : mirrors()) {
    tried.push_back(url);
    Transfer t;
    t.url = url;
    t.file = std::fopen(zipPath.c_str(), "wbe");
    if (!t.file)
      throw Error(std::string(kNoBrowser) + zipPath + ": " + std::strerror(errno));
    t.curl = curl_easy_init();
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(t.curl);
    curl_easy_cleanup(t.curl);
    bool flushed = std::fclose(t.file) == 0;
    if (rc == CURLE_OK && flushed)
      return;
    if (t.received > 0)
      throw Error(std::string(kNoBrowser) +
                  (rc != CURLE_OK ? curl_easy_strerror(rc) : std::strerror(errno)));
  }
  std::string list;
  for (const auto& url : tried)
    list += (list.empty() ? "" : ", ") + url;
  throw Error(std::string(kNoBrowser) + "Not able to find a valid URL to download " + list);
}

std::string archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "archive error";
}

void unpack(const std::string& zipPath, const std::string& into) {
  archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  archive* out = archive_write_disk_new();
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  std::string failure;
  if (archive_read_open_filename(in, zipPath.c_str(), 1 << 16) != ARCHIVE_OK)
    failure = archiveError(in);
  archive_entry* entry = nullptr;
  while (failure.empty()) {
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF)
      break;
    if (rc != ARCHIVE_OK) {
      failure = archiveError(in);
      break;
    }
    // Entries are placed under `into`, so an absolute name must be refused here.
    const char* name = archive_entry_pathname(entry);
    if (!name || name[0] == '/') {
      failure = std::string("absolute path in archive: ") + (name ? name : "");
      break;
    }
    std::string target = into + "/" + name;
    archive_entry_set_pathname(entry, target.c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      std::string linkTarget = into + "/" + link;
      archive_entry_set_hardlink(entry, linkTarget.c_str());
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      failure = archiveError(out);
      break;
    }
    const void* block;
    size_t size;
    la_int64_t offset;
    while ((rc = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
        failure = archiveError(out);
        break;
      }
    }
    if (failure.empty() && rc != ARCHIVE_EOF)
      failure = archiveError(in);
    if (failure.empty() && archive_write_finish_entry(out) != ARCHIVE_OK)
      failure = archiveError(out);
  }
  archive_read_free(in);
  archive_write_free(out);
  if (!failure.empty())
    throw Error(std::string(kNoBrowser) + failure);
}

// The archive's one top folder becomes the revision folder.
void installTopFolder(const std::string& unpacked, const std::string& revisionDir) {
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(unpacked))
    if (entry.is_directory())
      dirs.push_back(entry.path());
  if (dirs.empty())
    throw Error("no dir found under " + unpacked);
  if (dirs.size() > 1)
    throw Error("expected only one dir in " + unpacked);
  std::error_code ec;
  fs::rename(dirs[0], revisionDir, ec);
  if (ec)
    throw Error(ec.message() + ": " + revisionDir);
}

} // namespace

std::string cacheRoot() {
  std::string base;
  if (const char* xdg = getenv("XDG_CACHE_HOME"); xdg && *xdg == '/')
    base = xdg;
  else if (const char* home = getenv("HOME"); home && *home)
    base = std::string(home) + "/.cache";
  else
    throw Error("neither XDG_CACHE_HOME nor HOME is set");
  return base + "/morvel/chromium";
}

std::string lockFilePath() {
  return cacheRoot() + "/.lock";
}

CacheLock::CacheLock() {
  std::error_code ec;
  fs::create_directories(cacheRoot(), ec);
  if (ec)
    throw Error(ec.message() + ": " + cacheRoot());
  std::string path = lockFilePath();
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0)
    throw Error(std::string(std::strerror(errno)) + ": " + path);
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int saved = errno;
      close(fd_);
      throw Error(std::string(std::strerror(saved)) + ": " + path);
    }
  }
}

CacheLock::~CacheLock() {
  close(fd_);
}

std::string ensurePinnedBrowser() {
  std::string revisionDir = cacheRoot() + "/" + kRevision;
  std::string executable = revisionDir + "/chrome";
  if (passesTestRun(executable))
    return executable;
  std::error_code ec;
  fs::remove_all(revisionDir, ec);
  if (ec)
    throw Error(ec.message() + ": " + revisionDir);
  std::string work = cacheRoot() + "/download-" + randomSuffix();
  fs::create_directories(work + "/unpacked", ec);
  if (ec)
    throw Error(ec.message() + ": " + work);
  try {
    std::string zip = work + "/chrome-linux.zip";
    download(zip);
    logLine("Unzip: " + work + "/unpacked");
    unpack(zip, work + "/unpacked");
    installTopFolder(work + "/unpacked", revisionDir);
    logLine("Downloaded: " + revisionDir);
  } catch (...) {
    fs::remove_all(work, ec);
    throw;
  }
  fs::remove_all(work, ec);
  return executable;
}

} // namespace morvel::browser::detail
