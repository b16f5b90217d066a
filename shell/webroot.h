#pragma once

// Serving the embedded page tree: choosing its root, mapping request paths to files, content
// types, and placing the shell's own scripts ahead of the page's.

#include "core/result.h"
#include "shell/shell.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace morvel::shell::web {

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
};

// The folder holding the page ("" for the top, else ending in "/"), or nullopt when the tree
// holds no index.html.
std::optional<std::string> pickRoot(EmbeddedTree tree);

// Decodes a request path and resolves "." segments; nullopt for anything that could leave the
// root ("..", encoded or not, NUL, backslash, bad escapes). The result has no leading "/".
std::optional<std::string> normalisePath(std::string_view rawPath);

std::string contentTypeFor(std::string_view path, std::string_view data);
// Content type from the first bytes, for files whose extension says nothing.
std::string sniffContentType(std::string_view data);

// Inserts `scripts` right after the <head> open tag (or as early as possible without one).
std::string insertIntoHead(std::string_view html, std::string_view scripts);

class Site {
public:
  // Fails with a message when the tree holds no index.html.
  static Result<Site> create(EmbeddedTree tree, std::string_view headScripts);

  Response serve(std::string_view method, std::string_view rawPath) const;

private:
  std::map<std::string, std::string_view, std::less<>> files_; // relative to the root
  std::string page_;                                           // index.html with our scripts
};

} // namespace morvel::shell::web
