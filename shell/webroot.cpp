/*
 * Turns the embedded page tree into answers for page requests. Site::create picks the root folder,
 * indexes the files beneath it by relative path and builds the index page once with the shell's
 * scripts inserted. Site::serve then checks the method, normalises the request path, and returns
 * either that prepared page or an indexed file with a content type taken from its extension or,
 * failing that, its first bytes. The index holds views of the embedded data, not copies, so that
 * data must outlive the Site.
 */
#include "shell/webroot.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace morvel::shell::web {

namespace {

bool isFolder(std::string_view path) {
  return path.ends_with('/');
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits at each slash and keeps empty pieces: "a//b/" gives "a", "", "b", "". The pieces are
// views into the argument, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      return out;
    path.remove_prefix(slash + 1);
  }
}

// Order of a depth-first walk that visits each folder's entries sorted by name.
bool walkedBefore(std::string_view a, std::string_view b) {
  // Comparing segment by segment puts "a/c" before "a-b/x", since "a" is a prefix of "a-b". A
  // plain byte comparison would reverse them because '-' sorts before '/'.
  auto sa = segments(a), sb = segments(b);
  return std::lexicographical_compare(sa.begin(), sa.end(), sb.begin(), sb.end());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

// Decodes once, left to right, so "%252e" becomes "%2e" and not ".". A malformed escape fails the
// whole path instead of being kept as text.
std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the input: "%2" at the end fails, while "%20" at the end has its
    // last digit at i + 2 and passes.
    if (i + 2 >= in.size())
      return std::nullopt;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    // For "%2e" this is 2 * 16 + 14 = 46, the character '.'.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result includes the dot. Taking the base name first keeps a dot in a folder name out of it:
// "v1.2/readme" has no extension.
std::string_view extensionOf(std::string_view path) {
  auto name = baseName(path);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// Control bytes that plain text does not contain. Tab, line feed, form feed, carriage return and
// escape (0x1B) are left out, and bytes from 0x80 up pass, so UTF-8 text is not taken for binary.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool isTagTerminator(unsigned char c) {
  return c == ' ' || c == '>';
}

// A tag counts only when a space or '>' follows it, so "<b>" matches but "<bar>" does not. Data
// that ends right after the tag name does not match either.
bool startsWithHtmlTag(std::string_view data) {
  static constexpr std::array<std::string_view, 17> tags = {"<!doctype html",
                                                            "<html",
                                                            "<head",
                                                            "<script",
                                                            "<iframe",
                                                            "<h1",
                                                            "<div",
                                                            "<font",
                                                            "<table",
                                                            "<a",
                                                            "<style",
                                                            "<title",
                                                            "<b",
                                                            "<body",
                                                            "<br",
                                                            "<p",
                                                            "<!--"};
  std::size_t start = 0;
  while (start < data.size() && std::isspace(static_cast<unsigned char>(data[start])))
    ++start;
  // Sixteen bytes are enough: the longest tag has 14 characters and needs one more for its
  // terminator.
  auto rest = lower(data.substr(start, 16));
  for (auto tag : tags) {
    if (!rest.starts_with(tag) || rest.size() <= tag.size())
      continue;
    if (isTagTerminator(static_cast<unsigned char>(rest[tag.size()])))
      return true;
  }
  return false;
}

std::optional<std::size_t> findHeadOpenEnd(std::string_view html) {
  // Lowercasing works byte by byte and keeps the length, so offsets found in this copy are valid
  // in the original html.
  auto text = lower(html);
  for (std::size_t at = text.find("<head"); at != std::string::npos;
       at = text.find("<head", at + 1)) {
    char next = at + 5 < text.size() ? text[at + 5] : '\0';
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next)))
      continue; // <header> and the like
    auto close = text.find('>', at);
    if (close == std::string::npos)
      return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

Response status(int code) {
  return Response{code, "", ""};
}

} // namespace

std::optional<std::string> pickRoot(EmbeddedTree tree) {
  std::optional<std::string_view> best;
  for (const auto& file : tree) {
    if (isFolder(file.path) || baseName(file.path) != "index.html")
      continue;
    // The shortest path wins, and walk order settles ties, so the result does not depend on the
    // order of the tree's entries.
    if (!best || file.path.size() < best->size() ||
        (file.path.size() == best->size() && walkedBefore(file.path, *best)))
      best = file.path;
  }
  if (!best)
    return std::nullopt;
  // Cutting the file name leaves the slash in place: "frontend/dist/index.html" has 24 characters,
  // less 10 gives "frontend/dist/".
  return std::string(best->substr(0, best->size() - baseName(*best).size()));
}

std::optional<std::string> normalisePath(std::string_view rawPath) {
  auto query = rawPath.find_first_of("?#");
  // The query is cut before decoding, so an encoded "%3F" stays part of the file name. Splitting
  // into segments comes after decoding, so "%2F" acts as a separator and "%2e%2e" is seen as "..".
  auto decoded = percentDecode(rawPath.substr(0, query));
  // The explicit length of 2 is needed because the set begins with NUL, which would otherwise end
  // the string at once.
  if (!decoded || decoded->find_first_of(std::string_view("\0\\", 2)) != std::string::npos)
    return std::nullopt;
  std::vector<std::string_view> kept;
  // Remembered here because the loop drops empty segments. With the slash restored, "/app.js/"
  // does not match the file "app.js".
  bool trailingSlash = decoded->ends_with('/');
  for (auto seg : segments(*decoded)) {
    if (seg.empty() || seg == ".")
      continue;
    // Refused outright, even where it would stay inside the root, as in "/a/../b".
    if (seg == "..")
      return std::nullopt;
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    if (!out.empty())
      out.push_back('/');
    out.append(seg);
  }
  if (trailingSlash && !out.empty())
    out.push_back('/');
  return out;
}

std::string sniffContentType(std::string_view data) {
  // From here on, the checks see at most 512 bytes. Their order matters: the signatures are tried
  // before the binary-byte scan, which would otherwise claim images and fonts.
  data = data.substr(0, 512);
  auto has = [&](std::string_view prefix) { return data.starts_with(prefix); };
  if (has("\xEF\xBB\xBF"))
    return "text/plain; charset=utf-8";
  if (has("\xFE\xFF") || has("\xFF\xFE"))
    return "text/plain; charset=utf-16";
  if (startsWithHtmlTag(data))
    return "text/html; charset=utf-8";
  if (has("<?xml"))
    return "text/xml; charset=utf-8";
  if (has("%PDF-"))
    return "application/pdf";
  if (has("%!PS-Adobe-"))
    return "application/postscript";
  if (has("\x89PNG\r\n\x1A\n"))
    return "image/png";
  if (has("GIF87a") || has("GIF89a"))
    return "image/gif";
  if (has("\xFF\xD8\xFF"))
    return "image/jpeg";
  // The size check must come before substr, which throws when its start lies beyond the end, as it
  // would for data of just "RIFF".
  if (has("RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP")
    return "image/webp";
  if (has("BM"))
    return "image/bmp";
  // Given with its length because the signature starts with NUL. As a plain literal it would be an
  // empty prefix, which matches everything.
  if (has(std::string_view("\x00\x00\x01\x00", 4)))
    return "image/x-icon";
  if (has("wOFF"))
    return "font/woff";
  if (has("wOF2"))
    return "font/woff2";
  if (std::any_of(data.begin(), data.end(),
                  [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); }))
    return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string contentTypeFor(std::string_view path, std::string_view data) {
  static const std::map<std::string, std::string, std::less<>> known = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // A known extension wins without a look at the data. The keys are lowercase, so the extension is
  // lowered before the lookup.
  if (auto it = known.find(lower(extensionOf(path))); it != known.end())
    return it->second;
  return sniffContentType(data);
}

std::string insertIntoHead(std::string_view html, std::string_view scripts) {
  auto at = findHeadOpenEnd(html);
  if (!at) {
    // Without a head, stay after a doctype so the page keeps its standards mode.
    auto text = lower(html);
    at = 0;
    if (text.starts_with("<!doctype"))
      if (auto close = text.find('>'); close != std::string::npos)
        at = close + 1;
  }
  std::string out;
  out.reserve(html.size() + scripts.size());
  out.append(html.substr(0, *at)).append(scripts).append(html.substr(*at));
  return out;
}

Result<Site> Site::create(EmbeddedTree tree, std::string_view headScripts) {
  auto root = pickRoot(tree);
  if (!root)
    return Result<Site>::fail({"no_index", "the embedded page tree holds no index.html"});
  Site site;
  for (const auto& file : tree) {
    if (isFolder(file.path) || !file.path.starts_with(*root))
      continue;
    // Keys lose the root prefix, so "web/assets/app.js" under "web/" is found as "assets/app.js".
    // With a repeated path, emplace keeps the first entry.
    site.files_.emplace(std::string(file.path.substr(root->size())), file.data);
  }
  // The lookup with at cannot throw, because pickRoot chose a root that has index.html directly
  // inside it.
  site.page_ = insertIntoHead(site.files_.at("index.html"), headScripts);
  return Result<Site>::ok(std::move(site));
}

Response Site::serve(std::string_view method, std::string_view rawPath) const {
  if (method != "GET")
    return status(405);
  auto path = normalisePath(rawPath);
  if (!path)
    return status(404);
  // Answered before the index lookup, since files_ still holds the index page without the scripts.
  if (path->empty() || *path == "index.html")
    return Response{200, "text/html; charset=utf-8", page_};
  auto it = files_.find(*path);
  // Folders were skipped when the index was built, so a request such as "assets/" ends here as
  // 404.
  if (it == files_.end())
    return status(404);
  return Response{200, contentTypeFor(*path, it->second), std::string(it->second)};
}

} // namespace morvel::shell::web
