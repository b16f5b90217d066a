// Feeds arbitrary bytes to the contact parser and checks it against a slow, line-at-a-time
// reader written the obvious way: same fields or the same error text, never part of a list.
#include "contacts/contacts.h"
#include "contacts/contacts_testing.h"
#include "contacts/slow_reader_testing.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok, const char* what) {
  if (ok)
    return;
  std::fprintf(stderr, "contacts_fuzz: %s\n", what);
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = morvel::parseContacts(in);
  auto wide = morvel::ContactListTesting::parseWide(in);
  check(wide.error == got.error && wide.value == got.value, "the 64-bit layout differs");
  std::string error;
  auto want = morvel::reference::SlowReader(in).readRecords(error);
  if (got.error) {
    check(got.value.empty(), "part of a list returned with an error");
    check(!error.empty(), "error where the slow reader found none");
    if (got.error->detail != error)
      std::fprintf(stderr, "got:  %s\nwant: %s\n", got.error->detail.c_str(), error.c_str());
    check(got.error->detail == error, "error text differs");
    return 0;
  }
  if (!error.empty())
    std::fprintf(stderr, "want: %s\n", error.c_str());
  check(error.empty(), "no error where the slow reader found one");
  check(morvel::reference::rowsOf(got.value) == want, "fields differ");
  return 0;
}
