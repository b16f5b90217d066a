// The cached pinned build: its test run, download and unpacking.

#include "browser/browser.h"
#include "browser/launch_internal.h"
#include "browser/profile_removal.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace morvel::browser::detail {

namespace fs = std::filesystem;

namespace {

using posix::errnoText;

// Holds for one run. ensurePinnedBrowser makes up to two, so a copy that hangs can cost two
// minutes before it is replaced.
constexpr auto kTestRunLimit = std::chrono::seconds(60);
// A transfer slower than this for the whole stall limit counts as stalled.
constexpr long kLowSpeedBytesPerSecond = 1024;

// Begins with a full stop because it is appended straight to the list of failures.
constexpr const char* kWhatToDo =
    ". Check the network connection and try again, or install Debian's chromium package and set "
    "CHROME_PATH to /usr/bin/chromium.";

// The step that failed, and why.
class StepFailed : public Error {
public:
  using Error::Error;
};

// Plain HTTP only for a mirror on this machine (tests); redirects are never allowed off HTTPS.
bool loopback(const std::string& url) {
  // The colon or slash after the host is part of each prefix, so a longer name such as localhostx
  // does not match. rfind from position 0 compares the start only.
  for (const char* prefix : {"http://127.0.0.1:", "http://127.0.0.1/",
                             "http://localhost:", "http://localhost/", "http://[::1]:"})
    if (url.rfind(prefix, 0) == 0)
      return true;
  return false;
}

// The order is the order of the attempts. A non-empty variable replaces the built-in list instead
// of adding to it, and its entries are separated by white space.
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
    // Slashes at the end are dropped, so a base ending in "//" still gives a single slash before
    // Linux_x64.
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
  // endl flushes, so progress shows at once even when the output goes to a pipe.
  std::cout << "[morvel-browser] " << stamp << " " << text << std::endl;
}

// The process id tells processes apart, the clock the attempts within one process.
std::string randomSuffix() {
  return std::to_string(getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// One short headless run; a build that cannot start or crashes fails it.
bool passesTestRun(const std::string& executable) {
  // A check of the unpacked build, part of this file's rule for a usable one.
  if (access(executable.c_str(), X_OK) != 0)
    return false;
  // A fresh profile keeps the run apart from profiles in use. The name below is a reference into
  // this object, which must therefore outlive the run.
  Profile locked = makeProfileDir();
  const std::string& profile = locked.path;
  std::vector<std::string> args = {executable,
                                   "--headless=new",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--user-data-dir=" + profile,
                                   "--dump-dom",
                                   "about:blank"};
  // Of the usual switches only this one is taken over: where a normal launch needs it, the test
  // run would fail without it.
  for (const auto& sw : launchSwitches(profile, false))
    if (sw == "--no-sandbox")
      args.push_back(sw);
  bool ok = false;
  try {
    posix::SpawnOptions options;
    // With its own group, the kill of -pid below reaches the browser and its helpers but not this
    // process.
    options.newProcessGroup = true;
    pid_t pid = posix::spawn(args, options);
    auto status = posix::waitForExit(pid, std::chrono::steady_clock::now() + kTestRunLimit);
    // An empty status means that the limit passed with the browser still running.
    if (!status) {
      // The trial browser's group: core spawned it, but only here is it known to leave helpers.
      kill(-pid, SIGKILL);
      // The killed process still has to be collected, or it would stay behind as a zombie.
      posix::waitFor(pid);
    }
    // The exit code means something only after a normal exit, so a crash by signal and a run over
    // the limit both count as failed.
    ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    kill(-pid, SIGKILL); // helpers it may have left behind
  } catch (const posix::SystemError&) {
  }
  // Reached after a failed spawn or wait too, since the catch above swallows it and leaves ok
  // false.
  removeProfile(profile);
  return ok;
}

// State of one download, handed to onData through libcurl's user pointer. It lives on the stack of
// download(), which outlasts the transfer.
struct Transfer {
  FILE* file = nullptr;
  std::string url;
  CURL* curl = nullptr;
  curl_off_t received = 0;
  std::chrono::steady_clock::time_point lastReport{};
  bool announced = false;
};

// libcurl calls this for each block received and aborts the transfer when the result differs from
// the block's size. The URL is logged with the first block, so a mirror that sends no data leaves
// no such line.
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
  // At most one report a second. A zero time means none was made yet, so the first block is
  // reported at once; the last one may go unreported.
  if (t->lastReport.time_since_epoch().count() != 0 &&
      now - t->lastReport < std::chrono::seconds(1))
    return bytes;
  t->lastReport = now;
  // Stays at or below zero when the server names no length. With 50 MB received, a total of 200 MB
  // gives "25.00%" and an unknown one "50.00 MB".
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

// Fetches the archive from `url` into `zipPath`; throws StepFailed saying why not.
void download(const std::string& url, const std::string& zipPath, std::chrono::seconds stallLimit) {
  // Runs once in the process, even with several threads; a failure is remembered and fails each
  // later download too.
  static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curlReady)
    throw StepFailed("download from " + url + " failed: libcurl cannot start");
  Transfer t;
  t.url = url;
  // A stdio stream, as libcurl's write callback wants one; the download folder is this file's.
  t.file = std::fopen(zipPath.c_str(), "wbe");
  if (!t.file)
    throw StepFailed("download from " + url + " failed: " + errnoText(zipPath));
  t.curl = curl_easy_init();
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, loopback(url) ? "http,https" : "https");
  curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
  // A status of 400 or above becomes an error; otherwise the server's error page would be saved as
  // the archive.
  curl_easy_setopt(t.curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  // Limits the connecting alone. There is no limit on the whole transfer, so a slow but steady
  // download may take as long as it needs.
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer gives up, so the cache lock is released.
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallLimit.count()));
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  // Zeroed so that an empty text after a failure means libcurl gave no detail, and the general
  // text for the code is used instead.
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, detail);
  CURLcode rc = curl_easy_perform(t.curl);
  curl_easy_cleanup(t.curl);
  // Closed before either result is looked at, so no path leaks it. Closing writes out the last
  // buffered bytes and can fail, for instance on a full disk.
  bool flushed = std::fclose(t.file) == 0;
  if (rc != CURLE_OK)
    throw StepFailed("download from " + url + " failed: " +
                     (*detail ? std::string(detail) : std::string(curl_easy_strerror(rc))));
  if (!flushed)
    throw StepFailed("download from " + url + " failed: " + errnoText(zipPath));
}

std::string archiveError(archive* a) {
  // libarchive returns null when it has no text for the error.
  const char* text = archive_error_string(a);
  return text ? text : "archive error";
}

// Copies the archive entry by entry to disk. Errors are gathered in one string and thrown only at
// the end, so both handles are freed on each of these paths.
void unpack(const std::string& zipPath, const std::string& into) {
  archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  archive* out = archive_write_disk_new();
  // The permissions must be kept, or the browser would not be executable. The last two flags
  // refuse names with ".." and writing through symbolic links.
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
    // Warnings count as failures too: an archive that is not read cleanly is given up.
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
    // A hard link names its target relative to the archive as well, so it needs the same prefix as
    // the entry.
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
    // After a failed write the reason is set already and must not be replaced; otherwise an end
    // other than EOF is a read error.
    if (failure.empty() && rc != ARCHIVE_EOF)
      failure = archiveError(in);
    // Finishing each entry here reports its late errors before the next one starts.
    if (failure.empty() && archive_write_finish_entry(out) != ARCHIVE_OK)
      failure = archiveError(out);
  }
  archive_read_free(in);
  archive_write_free(out);
  if (!failure.empty())
    throw StepFailed(failure);
}

// The archive's one top folder becomes the revision folder.
void installTopFolder(const std::string& unpacked, const std::string& revisionDir) {
  // Only folders count, so loose files beside the top folder are ignored. None or several leave no
  // clear choice and are refused.
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(unpacked))
    if (entry.is_directory())
      dirs.push_back(entry.path());
  if (dirs.empty())
    throw StepFailed("no dir found under " + unpacked);
  if (dirs.size() > 1)
    throw StepFailed("expected only one dir in " + unpacked);
  // A folder moved into place within the cache this file alone lays out.
  if (rename(dirs[0].c_str(), revisionDir.c_str()) != 0)
    throw StepFailed(errnoText(revisionDir));
}

} // namespace

std::string cacheRoot() {
  const std::string base = posix::xdgDir(posix::Xdg::Cache);
  if (base.empty())
    throw Error("cannot place the browser cache: neither XDG_CACHE_HOME nor HOME is set");
  std::string root = base + "/morvel/chromium";
  std::error_code ec;
  // Comes before realpath, which needs an existing path. A folder that is already there is no
  // error.
  fs::create_directories(root, ec);
  if (ec)
    throw Error("cannot make the browser cache folder: " + errnoText(ec.value()) + ": " + root);
  // The unpacker refuses to write through links, and ~/.cache or /home often is one.
  char resolved[PATH_MAX];
  // Resolved for the unpacker, which alone refuses links in its path.
  if (!realpath(root.c_str(), resolved))
    throw Error("cannot make the browser cache folder: " + errnoText(root));
  return resolved;
}

// Lies beside the revision folder, not in it, so replacing a broken copy does not remove the lock.
std::string lockFilePath() {
  return cacheRoot() + "/.lock";
}

// ensurePinnedBrowser does not take this lock itself, though it removes and replaces the revision
// folder, so the returned lock has to be held across that call.
posix::FileLock lockCache() {
  try {
    return posix::FileLock::lock(lockFilePath(), 0644);
  } catch (const posix::SystemError& e) {
    throw Error(e.what());
  }
}

// Returns a cached copy that passes its test run, or else tries the mirrors in turn until one
// archive is downloaded, unpacked and moved into place.
std::string ensurePinnedBrowser(std::chrono::seconds stallLimit) {
  const std::string root = cacheRoot();
  std::string revisionDir = root + "/" + kRevision;
  std::string executable = revisionDir + "/chrome";
  // A busy machine can fail one run of a good copy; a second failure means it is broken.
  if (passesTestRun(executable) || passesTestRun(executable))
    return executable;
  std::error_code ec;
  // Removing a missing folder is no error, so a first installation passes here too. The place must
  // be free, as a rename onto a filled folder fails.
  fs::remove_all(revisionDir, ec);
  if (ec)
    throw Error("cannot remove the broken browser copy: " + errnoText(ec.value()) + ": " +
                revisionDir);
  std::vector<std::string> failures;
  for (const auto& url : mirrors()) {
    // Each attempt works in a folder of its own under the cache root, which keeps the final rename
    // on the same file system.
    std::string work = root + "/download-" + randomSuffix();
    fs::create_directories(work + "/unpacked", ec);
    // A local fault such as a full disk ends everything here, as another mirror would not help.
    if (ec)
      throw Error("cannot download the browser: " + errnoText(ec.value()) + ": " + work);
    try {
      std::string zip = work + "/chrome-linux.zip";
      download(url, zip, stallLimit);
      logLine("Unzip: " + work + "/unpacked");
      // Unpacking errors do not name the mirror, so it is added here; those of download() already
      // do.
      try {
        unpack(zip, work + "/unpacked");
        installTopFolder(work + "/unpacked", revisionDir);
      } catch (const StepFailed& e) {
        throw StepFailed("unpacking the download from " + url + " failed: " + e.what());
      }
      logLine("Downloaded: " + revisionDir);
      // The error code is ignored: a leftover work folder does not make the installed copy
      // unusable.
      fs::remove_all(work, ec);
      return executable;
    } catch (const StepFailed& e) {
      // Kept for the final message, and the loop goes on with the next mirror. Both folders are
      // cleared first so that it starts afresh.
      failures.push_back(e.what());
      fs::remove_all(work, ec);
      fs::remove_all(revisionDir, ec);
    }
  }
  std::string text = "could not get the browser: ";
  // Two failures A and B read "could not get the browser: A; B", followed by the advice.
  for (size_t i = 0; i < failures.size(); ++i)
    text += (i ? "; " : "") + failures[i];
  throw Error(text + kWhatToDo);
}

} // namespace morvel::browser::detail
