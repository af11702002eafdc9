#include "lib/topics/childmap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zubrik::topics {
namespace {

struct node {
  childMap<node> children;
};

// Random adds and erases checked against std::map: the table grows, wraps
// around and shifts entries back on erase without losing or moving a child.
TEST(ChildMap, StaysInStepWithAMapThroughGrowthAndErase) {
  childMap<node> map;
  std::map<std::string, const node*> want;
  std::mt19937 rng(7);
  constexpr int kKeys = 300;
  constexpr int kSteps = 20000;
  for (int step = 0; step < kSteps; ++step) {
    std::string key = std::to_string(rng() % kKeys);
    if (rng() % 16 == 0) key = rng() % 2 ? "+" : "#";
    if (rng() % 3 == 0) {
      map.erase(key);
      want.erase(key);
    } else {
      const node& child = map.findOrAdd(key);
      auto [it, added] = want.try_emplace(key, &child);
      EXPECT_EQ(it->second, &child) << key;
    }
    ASSERT_EQ(map.size(), want.size());
  }
  for (int k = 0; k < kKeys; ++k) {
    const std::string key = std::to_string(k);
    auto it = want.find(key);
    EXPECT_EQ(map.find(key), it == want.end() ? nullptr : it->second) << key;
  }
  std::size_t visited = 0;
  map.forEach([&](const node&) { ++visited; });
  EXPECT_EQ(visited, want.size());
  for (const auto& [key, child] : want) map.erase(key);
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace zubrik::topics
