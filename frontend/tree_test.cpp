// The embedded page tree as the shell will serve it.

#include "frontend/frontend.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

namespace morvel::frontend {
namespace {

// GLib returns the digest as lower-case hex in a string the caller must free, so it is copied
// first.
std::string sha256(std::string_view data) {
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(hex);
  g_free(hex);
  return out;
}

TEST(PageTree, HoldsThePageAndItsContentNamedModule) {
  auto tree = pageTree();
  // An ASSERT, because the checks below index up to entry 4.
  ASSERT_EQ(tree.size(), 5u);
  std::vector<std::string> paths;
  for (const auto& f : tree)
    paths.emplace_back(f.path);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(tree[i].data.empty()) << tree[i].path;
  EXPECT_EQ(paths[0], "frontend/");
  EXPECT_EQ(paths[1], "frontend/dist/");
  EXPECT_EQ(paths[2], "frontend/dist/assets/");
  EXPECT_EQ(paths[3], "frontend/dist/index.html");

  std::smatch name;
  // Group 1 is the file name, group 2 its 8 hex digits. The match points into paths[4], which must
  // stay unchanged while name is used.
  ASSERT_TRUE(std::regex_match(paths[4], name,
                               std::regex("frontend/dist/assets/(index-([0-9a-f]{8})\\.js)")))
      << paths[4];
  const std::string_view module = tree[4].data;
  // The name carries the first 8 of the digest's 64 digits, so a module changed without a new name
  // fails here.
  EXPECT_EQ(sha256(module).substr(0, 8), name[2].str());
  EXPECT_NE(module.find("window.backend"), std::string_view::npos);

  // The head holds the style sheet, then the one module tag naming that file.
  const std::string page(tree[3].data);
  const std::string tag =
      "<script type=\"module\" crossorigin src=\"/assets/" + name[1].str() + "\"></script>";
  const auto at = page.find(tag);
  ASSERT_NE(at, std::string::npos) << tag;
  // Searching from one past the tag finds a second module script, whatever file it names.
  EXPECT_EQ(page.find("<script type=\"module\"", at + 1), std::string::npos);
  EXPECT_LT(page.find("</style>"), at);
  EXPECT_LT(at, page.find("</head>"));
  EXPECT_EQ(page.find("modulepreload"), std::string::npos);
  // With position 0, rfind can match at the start alone, so this tests the prefix.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
}

} // namespace
} // namespace morvel::frontend
