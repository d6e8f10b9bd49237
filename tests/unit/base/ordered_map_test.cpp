// The insertion-ordered map: look-ups must find every key through index growth, copies and
// erasures, and iteration must keep the order of first insertion.
#include "base/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quarn::base::OrderedMap;

namespace {

std::string key_of(int i) { return "ipv4:10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1"; }

void expect_holds(const OrderedMap<int>& map, const std::vector<int>& kept) {
  ASSERT_EQ(map.size(), kept.size());
  std::size_t n = 0;
  for (const auto& [key, value] : map) {
    ASSERT_EQ(key, key_of(kept[n])) << "order at " << n;
    ASSERT_EQ(value, kept[n]);
    ++n;
  }
  for (int i : kept) {
    const int* v = map.find(key_of(i));
    ASSERT_NE(v, nullptr) << key_of(i);
    EXPECT_EQ(*v, i);
  }
}

}  // namespace

TEST(OrderedMap, FindsEveryKeyInInsertionOrderThroughGrowthCopiesAndErasure) {
  OrderedMap<int> map;
  EXPECT_EQ(map.find("missing"), nullptr);
  std::vector<int> kept;
  // Descending numbers, so insertion order differs from any sorted order of the keys.
  for (int i = 20000; i > 0; --i) {
    int& stored = map.emplace(key_of(i), i);
    ASSERT_EQ(stored, i);
    kept.push_back(i);
  }
  // A second emplace of a present key keeps the first value and the size.
  EXPECT_EQ(map.emplace(key_of(7), -1), 7);
  EXPECT_EQ(map.size(), 20000u);
  for (int i = 20001; i < 20100; ++i) EXPECT_FALSE(map.contains(key_of(i)));
  EXPECT_EQ(map.find(""), nullptr);
  expect_holds(map, kept);

  OrderedMap<int> copy = map;
  copy.emplace("extra", 0);
  expect_holds(map, kept);
  EXPECT_TRUE(copy.contains("extra"));
  EXPECT_FALSE(map.contains("extra"));

  map.erase_if([](const std::string&, int v) { return v % 3 == 0; });
  std::vector<int> rest;
  for (int i : kept)
    if (i % 3 != 0) rest.push_back(i);
  expect_holds(map, rest);
  EXPECT_FALSE(map.contains(key_of(3)));

  map["new"] = 5;
  EXPECT_EQ(*map.find("new"), 5);
  map.insert_or_assign("new", 6);
  EXPECT_EQ(*map.find("new"), 6);
  map.clear();
  EXPECT_EQ(map.find(key_of(1)), nullptr);
  map.emplace("again", 1);
  EXPECT_EQ(*map.find("again"), 1);
}
