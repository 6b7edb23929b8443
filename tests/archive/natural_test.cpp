/*
 * Pins the order in which names are shown: runs of digits compare by value, letters without regard
 * to case, and exact spelling settles what is left. The comparison is the reference; the
 * connection order, the stable sort and the precomputed sort key are each checked for agreeing
 * with it.
 */
#include <gtest/gtest.h>

#include "core/hoststore/natural.hpp"

namespace {

// Leading zeros count after everything else: "a2b" precedes "a02c" because b precedes c, though
// "a02" precedes "a2". Twenty-one digits still compare by value, beyond any 64-bit integer. "_x"
// before "Ax" shows folding to lower case: "_" is 0x5F, between "A" (0x41) and "a" (0x61).
TEST(NaturalOrder, PairsInOrder) {
  // Each pair: the first sorts strictly before the second.
  const std::pair<const char*, const char*> cases[] = {
      {"a2", "a10"},
      {"file 9", "file 10"},
      {"ver 1.9", "ver 1.10"},
      {"a02", "a2"},
      {"007", "7"},
      {"a0", "a00"},
      {"a2b", "a02c"},
      {"x99999999999999999999", "x100000000000000000000"},
      {"a", "B"},
      {"a", "Z"},
      {"ABC", "abc"},
      {"abc", "abcd"},
      {"", "a"},
      {"_x", "ax"},
      {"_x", "Ax"},
      {"x9", "x:"},
      {"e", "\xC3\xA9"},
      {"z", "\xC3\xA9"},
      {"\xC3\x89", "\xC3\xA9"},
      {"i", "\xC4\xB0"},
      {"\xC4\xB0", "j"},
      {"Server 2", "server 2"},
      {"a-", "a5"},
      {"a ", "a5"},
      {"a5", "ab"},
      {"\xE2\x84\xAA", "l"},  // KELVIN SIGN sorts with k
      {"j", "\xE2\x84\xAA"},
  };
  for (const auto& [a, b] : cases) {
    EXPECT_TRUE(hoststore::natural_cmp(a, b) < 0) << a << " < " << b;
    EXPECT_TRUE(hoststore::natural_cmp(b, a) > 0) << b << " > " << a;
  }
  EXPECT_TRUE(hoststore::natural_cmp("", "") == 0);
  EXPECT_TRUE(hoststore::natural_cmp("a10b", "a10b") == 0);
}

TEST(NaturalOrder, ConnectionsByNameThenIdText) {
  archive::Connection a, b;
  a.name = b.name = "web";
  a.id = *archive::Uuid::parse("00000000-0000-4000-8000-000000000002");
  b.id = *archive::Uuid::parse("00000000-0000-4000-8000-000000000001");
  EXPECT_TRUE(hoststore::connection_order(b, a));
  EXPECT_FALSE(hoststore::connection_order(a, b));
  // The spelling tie-break belongs to the name, so "Web" goes first although its id is the greater
  // one.
  a.name = "Web";
  EXPECT_TRUE(hoststore::connection_order(a, b));
}

TEST(NaturalOrder, StableSortKeepsTies) {
  std::vector<std::pair<std::string, int>> list;
  // The + binds tighter than the conditional: odd i give a plain "b", even i give "a30" down to
  // "a2" at i = 28.
  for (int i = 0; i < 30; ++i) list.emplace_back(i % 2 ? "b" : "a" + std::to_string(30 - i), i);
  hoststore::natural_sort(list, [](const auto& p) -> std::string_view { return p.first; });
  EXPECT_EQ(list.front().first, "a2");
  std::vector<int> bs;
  for (const auto& [name, i] : list)
    if (name == "b") bs.push_back(i);
  // Equal names must keep their insertion order, so the numbers carried by the b's still rise.
  EXPECT_TRUE(std::is_sorted(bs.begin(), bs.end()));
}

}  // namespace

namespace {

// The sort key must order exactly like the comparison, on names of every kind of character.
TEST(NaturalOrder, SortKeyAgreesWithTheComparison) {
  const char* pieces[] = {"a", "A", "b", "Z", "_", "-", " ", ".", "/", "0", "00", "007", "1", "2", "9", "10", "99",
                          "100", ":", "\xC3\xA9", "\xC3\x89", "\xC4\xB0", "i", "\xE6\x97\xA5", "\xE2\x84\xAA", "k",
                          "\xCE\xA3", "\xCF\x83", "\xFF", "x"};
  // A fixed seed makes the same names on every run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  std::vector<std::string> names = {"", "a", "a0", "a00"};
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    // The remainder is 0 to 4 and the loop includes 0, so a name has one to five pieces.
    for (int k = next() % 5; k >= 0; --k) s += pieces[next() % (sizeof pieces / sizeof *pieces)];
    names.push_back(s);
  }
  // Each name meets itself, where both must say equal, and up to 39 names after it.
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = i; j < names.size() && j < i + 40; ++j) {
      auto want = hoststore::natural_cmp(names[i], names[j]);
      auto got = hoststore::natural_key(names[i]).compare(hoststore::natural_key(names[j])) <=> 0;
      ASSERT_TRUE(want == got) << "'" << names[i] << "' vs '" << names[j] << "'";
    }
}

}  // namespace
