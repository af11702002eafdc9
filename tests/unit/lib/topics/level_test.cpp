#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {
namespace {

constexpr char kHashPartial[] = "Wildcard character '#' must occupy entire topic level";
constexpr char kPlusPartial[] = "Wildcard character '+' must occupy entire topic level";
constexpr char kBothPartial[] = "Wildcard characters '#' and '+' must occupy entire topic level";
constexpr char kHashNotLast[] = "Multi-level wildcard found in topic and it's not at the last level";

struct LevelCase {
  std::string topic;
  std::string level;
  std::string rest;
  std::string error;  // empty: no error
};

TEST(NextTopicLevel, SplitsOneLevelOrNamesTheFault) {
  const std::vector<LevelCase> cases = {
      {"a", "a", "", ""},
      {"a/b/c", "a", "b/c", ""},
      {"a/", "a", "", ""},         // a trailing "/" leaves nothing
      {"/a", "+", "a", ""},        // an empty level is "+"
      {"/", "+", "", ""},
      {"//", "+", "/", ""},
      {"+", "+", "", ""},
      {"+/a", "+", "a", ""},
      {"#", "#", "", ""},
      {"$SYS/x", "$SYS", "x", ""},  // "$" is an ordinary byte
      {"a#", "", "", kHashPartial},
      {"a+", "", "", kPlusPartial},
      {"#/a", "", "", kHashNotLast},
      {"#/", "", "", kHashNotLast},
      {"#b", "", "", kBothPartial},
      {"+a", "", "", kBothPartial},
      {"++", "", "", kPlusPartial},
      {"a/b#", "a", "b#", ""},    // only the first level is parsed
  };
  for (const auto& c : cases) {
    auto [lv, err] = nextTopicLevel(c.topic);
    EXPECT_EQ(err.text(), c.error) << c.topic;
    EXPECT_EQ(bool(err), !c.error.empty()) << c.topic;
    if (!err) {
      EXPECT_EQ(lv.level, c.level) << c.topic;
      EXPECT_EQ(lv.rest, c.rest) << c.topic;
    }
  }
}

}  // namespace
}  // namespace zubrik::topics
