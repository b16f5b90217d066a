/*
 * Runs checkList over a large generated list and holds the outcome against checkNumber called in a
 * plain loop, which works out the duplicates itself with a map from each usable number to its
 * first index. Meanwhile a watcher thread polls the progress counter to see that it never falls.
 * The comparison runs once without a region and once with one, on the same list.
 */
#include "phones/phones.h"

#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>

namespace morvel::phones {
namespace {

std::string digitsOf(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += static_cast<char>('0' + rng() % 10);
  return s;
}

// Numbers of several countries and ways of writing, some written twice, some bad.
ContactList generated(std::size_t size) {
  // The fixed seed gives the same list on every run, so a mismatch at some index can be
  // reproduced.
  std::mt19937 rng(7);
  ContactList list;
  std::vector<std::string> earlier;
  for (std::size_t i = 0; i < size; ++i) {
    std::string phone;
    switch (rng() % 9) {
    case 0:
      phone = "+86 138-" + digitsOf(rng, 4) + "-" + digitsOf(rng, 4);
      break;
    case 1:
      phone = "0086 139" + digitsOf(rng, 8);
      break;
    case 2:
      phone = "+1 (650) " + digitsOf(rng, 3) + "-" + digitsOf(rng, 4);
      break;
    case 3:
      phone = "+44 7" + digitsOf(rng, 3) + " " + digitsOf(rng, 6);
      break;
    case 4:
      phone = "+1 800 " + digitsOf(rng, 7);
      break;
    case 5:
      phone = digitsOf(rng, 1 + rng() % 16);
      break;
    case 6:
      phone = "8.6" + digitsOf(rng, 3) + "E+12";
      break;
    case 7:
      phone = "15" + digitsOf(rng, 9); // +1 or +86, in China
      break;
    default:
      phone = earlier.empty() ? "x" : earlier[rng() % earlier.size()];
      break;
    }
    earlier.push_back(phone);
    list.add("name", phone);
  }
  return list;
}

void expectSameAsOneByOne(const ContactList& list, const char* region) {
  std::atomic<std::size_t> done{0};
  std::atomic<bool> finished{false};
  std::size_t lastSeen = 0;
  bool backwards = false;
  // lastSeen and backwards are plain variables: the watcher alone writes them while it runs, and
  // backwards is read after join, which orders the two threads.
  std::thread watcher([&] {
    while (!finished.load()) {
      const std::size_t now = done.load(std::memory_order_relaxed);
      backwards |= now < lastSeen;
      lastSeen = now;
      std::this_thread::yield();
    }
  });
  const auto got = checkList(list, region, &done);
  // Must come before join, or the watcher would loop forever.
  finished = true;
  watcher.join();
  EXPECT_FALSE(backwards);
  EXPECT_EQ(done.load(), list.size());

  ASSERT_EQ(got.size(), list.size());
  std::map<std::uint64_t, std::uint32_t> firsts;
  std::size_t duplicates = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Checked want = checkNumber(list[i].Phone, region);
    // Bad and ambiguous numbers never enter the map, so none can be the first of a duplicate.
    if (want.ok()) {
      const auto [at, first] = firsts.emplace(want.e164, static_cast<std::uint32_t>(i));
      if (!first)
        want = {0, Problem::Duplicate, at->second}, ++duplicates;
    }
    ASSERT_EQ(got[i].problem, want.problem) << i << " " << list[i].Phone;
    ASSERT_EQ(got[i].e164, want.e164) << i;
    ASSERT_EQ(got[i].duplicateOf, want.duplicateOf) << i;
    ASSERT_EQ(got[i].other, want.other) << i;
  }
  // About 20,000 / 9, or 2,200, contacts copy an earlier one; copies of bad numbers do not count.
  EXPECT_GT(duplicates, 1000u);
}

// The threads of checkList against one number at a time on this thread, while another thread
// watches the progress; without a region and with one.
TEST(CheckListConcurrently, SameAsOneByOne) {
  // 20,000 contacts make 313 batches of 64, the last with 32, so a machine with several cores gets
  // helper threads.
  const ContactList list = generated(20'000);
  for (const char* region : {"", "CN"}) {
    SCOPED_TRACE(region);
    expectSameAsOneByOne(list, region);
  }
}

} // namespace
} // namespace morvel::phones
