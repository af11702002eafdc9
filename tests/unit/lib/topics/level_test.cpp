#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {
namespace {

constexpr char kHashPartial[] = "Wildcard character '#' must occupy entire topic level";
constexpr char kPlusPartial[] = "Wildcard character '+' must occupy entire topic level";
constexpr char kBothPartial[] = "Wildcard characters '#' and '+' must occupy entire topic level";
constexpr char kHashNotLast[] =
    "Multi-level wildcard found in topic and it's not at the last level";
constexpr char kBadText[] = "Topic level must be valid UTF-8 without the character U+0000";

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
      {"a/", "a", "", ""},   // a trailing "/" leaves nothing
      {"/a", "+", "a", ""},  // an empty level is "+"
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
      {"a/b#", "a", "b#", ""},  // only the first level is parsed
      {"\xc3\xa9t\xc3\xa9/\xf0\x9f\x90\xbb", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x90\xbb", ""},
      {"a\xe2\x80/b", "", "", kBadText},  // truncated sequence
      {"\xff", "", "", kBadText},
      {"\xc0\xaf", "", "", kBadText},      // overlong "/"
      {"\xed\xa0\x80", "", "", kBadText},  // surrogate
      {"\x80", "", "", kBadText},          // stray continuation byte
      {std::string("a\0b", 3), "", "", kBadText},
      {std::string("\0", 1), "", "", kBadText},
      {"a/\xff", "a", "\xff", ""},  // only the first level is parsed
      {"+\xff", "", "", kBothPartial},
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

// The whole-topic check takes plain bytes eight at a time: a fault is found
// wherever it sits in a word or in the tail.
TEST(CheckTopicText, FindsAFaultAtAnyPosition) {
  const std::string plain = "region7/site42/device913/metric3";
  EXPECT_FALSE(checkTopicText(plain));
  EXPECT_FALSE(checkTopicText(plain + "\xc3\xa9\xf0\x9f\x90\xbb" + plain));
  const std::vector<std::string> faults = {"\xff", std::string(1, '\0'), "\xc3", "\x80"};
  for (std::size_t at = 0; at <= plain.size(); ++at) {
    for (const auto& fault : faults) {
      std::string topic = plain;
      topic.insert(at, fault);
      EXPECT_EQ(checkTopicText(topic).text(), kBadText) << at;
    }
  }
}

}  // namespace
}  // namespace zubrik::topics
