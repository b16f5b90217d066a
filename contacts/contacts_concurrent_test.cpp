/*
 * Compares twenty loads of one file, made from four threads at once, with a load done beforehand
 * on a single thread.
 */
#include "contacts/contacts.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace morvel {
namespace {

namespace fs = std::filesystem;

// Import and a send run may load the same file at once; each load must stand on its own.
TEST(LoadContactsConcurrently, OverlappingLoadsOfOneFile) {
  std::string tmpl = (fs::temp_directory_path() / "contacts-conc-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  const std::string path = (dir / "shared.csv").string();
  {
    std::ofstream out(path, std::ios::binary);
    // Each name holds a comma and a line break inside its quotes, so 3000 records cover 6000
    // lines.
    for (int i = 0; i < 3000; ++i)
      out << "\"Name, " << i << "\nsecond line\","
          << "+8613800" << i << "\r\n";
  }
  const auto expected = loadContacts(path);
  ASSERT_FALSE(expected.error);
  ASSERT_EQ(expected.value.size(), 3000u);

  // Sized before the threads start, and each thread writes only its own five slots, so no lock is
  // needed: thread 2 fills slots 10 to 14.
  std::vector<Result<ContactList>> got(4 * 5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i)
        got[t * 5 + i] = loadContacts(path);
    });
  }
  for (auto& t : threads)
    t.join();
  fs::remove_all(dir);
  for (const auto& g : got) {
    EXPECT_FALSE(g.error);
    EXPECT_TRUE(g.value == expected.value);
  }
}

} // namespace
} // namespace morvel
