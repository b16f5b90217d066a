/*
 * Checks the web root from its helper functions up to a whole Site. The tables cover root
 * selection, path normalisation, content types and script placement. The last test sends requests
 * through Site::serve to see these parts work together, including the 404 and 405 answers and the
 * error for a tree without an index page.
 */
#include "shell/webroot.h"

#include <gtest/gtest.h>
#include <vector>

namespace morvel::shell::web {
namespace {

// Length is compared first: "zz/index.html" with 13 characters beats "deep/er/index.html" with 18,
// though "deep" comes earlier in the walk. The "index.html/" row is a folder and "myindex.html"
// merely ends in the right text, so neither gives a root.
TEST(WebRoot, PicksTheShortestIndexInWalkOrder) {
  struct Case {
    std::vector<EmbeddedFile> tree;
    std::optional<std::string> root;
  };
  std::vector<Case> cases = {
      {{{"index.html", "a"}, {"a/index.html", "b"}}, ""},
      {{{"frontend/", ""}, {"frontend/dist/", ""}, {"frontend/dist/index.html", "x"}},
       "frontend/dist/"},
      {{{"deep/er/index.html", ""}, {"zz/index.html", ""}}, "zz/"},
      // Equal lengths: the walk enters "a" before "a-b", though "a-b/" sorts first as bytes.
      {{{"a-b/index.html", ""}, {"a/c/index.html", ""}}, "a/c/"},
      {{{"b/c/index.html", ""}, {"b/a/index.html", ""}}, "b/a/"},
      {{{"index.html/", ""}, {"myindex.html", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pickRoot(c.tree), c.root) << (c.tree.empty() ? "" : c.tree[0].path);
}

TEST(WebRoot, PathsCannotLeaveTheRoot) {
  // The encoded rows decode to the same ".." segments as the plain ones; "/%2E%2E%2Fsecret"
  // becomes "/../secret". Expected values carry no leading slash but keep a trailing one.
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", ""},
      {"/assets/a%20b.js", "assets/a b.js"},
      {"/./assets//x.js", "assets/x.js"},
      {"/assets/", "assets/"},
      {"/x.js?v=1", "x.js"},
      {"/../secret", std::nullopt},
      {"/assets/../../secret", std::nullopt},
      {"/%2e%2e/secret", std::nullopt},
      {"/%2E%2E%2Fsecret", std::nullopt},
      {"/..%2fsecret", std::nullopt},
      {"/a%5c..%5csecret", std::nullopt},
      {"/a%00.js", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/trunc%2", std::nullopt},
  };
  for (const auto& [raw, want] : cases)
    EXPECT_EQ(normalisePath(raw), want) << raw;
}

TEST(WebRoot, ContentTypes) {
  // Rows with empty data and a known extension show that the name alone decides. Names without a
  // dot reach the sniffer, where "<divx>" stays plain text because no space or '>' follows "<div".
  // Data containing NUL is built with an explicit length, or it would be cut off there.
  std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"a.html", "", "text/html; charset=utf-8"},
      {"a.js", "", "text/javascript; charset=utf-8"},
      {"A.CSS", "", "text/css; charset=utf-8"},
      {"i.svg", "", "image/svg+xml"},
      {"d.json", "", "application/json"},
      {"p.png", "", "image/png"},
      {"page", "  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"frag", "<div>x</div>", "text/html; charset=utf-8"},
      {"notag", "<divx>", "text/plain; charset=utf-8"},
      {"img", std::string("\x89PNG\r\n\x1A\n\0", 9), "image/png"},
      {"anim", "GIF89a....", "image/gif"},
      {"photo", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"doc", "%PDF-1.7", "application/pdf"},
      {"notes", "plain words, 你好\n", "text/plain; charset=utf-8"},
      {"bin", std::string("ab\0cd", 5), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& [path, data, want] : cases)
    EXPECT_EQ(contentTypeFor(path, data), want) << path;
  // Only the first 512 bytes count.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + std::string(1, '\0')),
            "text/plain; charset=utf-8");
}

TEST(WebRoot, ScriptsGoRightAfterTheHeadTag) {
  // S stands for the inserted scripts. The "<header>" row makes sure the search passes over longer
  // tag names and goes on to the real head.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"<html><head><title>t</title></head></html>", "<html><head>S<title>t</title></head></html>"},
      {"<HTML><HEAD lang=\"zh\">x", "<HTML><HEAD lang=\"zh\">Sx"},
      {"<body><header>h</header><head>", "<body><header>h</header><head>S"},
      {"<!doctype html><p>no head", "<!doctype html>S<p>no head"},
      {"<p>bare", "S<p>bare"},
  };
  for (const auto& [html, want] : cases)
    EXPECT_EQ(insertIntoHead(html, "S"), want) << html;
}

TEST(WebRoot, SiteServesOnlyGetsOfFilesUnderTheRoot) {
  std::vector<EmbeddedFile> tree = {{"web/", ""},
                                    {"web/index.html", "<head></head>"},
                                    {"web/assets/", ""},
                                    {"web/assets/app.js", "js"},
                                    {"secret.txt", "no"}};
  auto site = Site::create(tree, "<script>1</script>");
  // Must stop the test on failure, since the checks below use site.value.
  ASSERT_FALSE(site.error);
  for (std::string path : {"/", "/index.html"}) {
    auto r = site.value.serve("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<head><script>1</script></head>");
  }
  auto js = site.value.serve("GET", "/assets/app.js");
  EXPECT_EQ(js.body, "js");
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  // "/assets/" and "/assets" name a folder, which has no entry of its own, while "/../secret.txt"
  // already fails in path normalisation.
  for (std::string path : {"/missing", "/assets/", "/assets", "/../secret.txt"}) {
    auto r = site.value.serve("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // The method is compared exactly, so lowercase "get" is refused like the others.
  for (std::string method : {"POST", "HEAD", "PUT", "get"})
    EXPECT_EQ(site.value.serve(method, "/").status, 405) << method;

  auto none = Site::create(std::vector<EmbeddedFile>{{"a.js", "x"}}, "");
  EXPECT_EQ(none.error, (Error{"no_index", "the embedded page tree holds no index.html"}));
}

} // namespace
} // namespace morvel::shell::web
