#include "platform/flag/flag.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zubrik::flag {
namespace {

// A set with one flag of each kind, two of them sharing a variable.
struct Flags {
  bool debug = false;
  std::int64_t worker = 0;
  std::string port;
  FlagSet set{"test"};

  Flags() {
    set.Bool(&debug, "d", false, "debug");
    set.Int(&worker, "w", 1024, "workers");
    set.String(&port, "port", "1883", "port");
    set.String(&port, "p", "1883", "port");
  }
};

struct Case {
  std::vector<std::string> args;
  const char* error;  // "" for success
  bool debug;
  std::int64_t worker;
  const char* port;
  std::size_t rest;  // arguments left over
};

TEST(FlagSet, ParsesByTheRules) {
  const Case cases[] = {
      {{}, "", false, 1024, "1883", 0},
      {{"-d", "--w=5", "-p", "2000"}, "", true, 5, "2000", 0},
      {{"-p", "2000", "-port", "3000"}, "", false, 1024, "3000", 0},
      {{"-p", "-d"}, "", false, 1024, "-d", 0},  // a value may begin with a dash
      {{"-p="}, "", false, 1024, "", 0},
      {{"-d=false"}, "", false, 1024, "1883", 0},
      {{"-d=T"}, "", true, 1024, "1883", 0},
      {{"-d", "false", "-p", "2000"}, "", true, 1024, "1883", 3},  // stops at "false"
      {{"-d", "-", "-p", "2000"}, "", true, 1024, "1883", 3},
      {{"-d", "--", "-p", "2000"}, "", true, 1024, "1883", 2},
      {{"-w", "010"}, "", false, 8, "1883", 0},
      {{"-w", "0x1F"}, "", false, 31, "1883", 0},
      {{"-w", "-3"}, "", false, -3, "1883", 0},
      {{"-w", "+0"}, "", false, 0, "1883", 0},
      {{"-w", "-9223372036854775808"}, "", false, INT64_MIN, "1883", 0},
      {{"-x"}, "flag provided but not defined: -x", false, 1024, "1883", 0},
      {{"--x=1"}, "flag provided but not defined: -x", false, 1024, "1883", 0},
      {{"-"}, "", false, 1024, "1883", 1},
      {{"---p"}, "bad flag syntax: ---p", false, 1024, "1883", 1},
      {{"-=p"}, "bad flag syntax: -=p", false, 1024, "1883", 1},
      {{"-d", "-p"}, "flag needs an argument: -p", true, 1024, "1883", 0},
      {{"-d=yes"}, "invalid boolean value \"yes\" for -d: parse error", false, 1024, "1883", 0},
      {{"-d="}, "invalid boolean value \"\" for -d: parse error", false, 1024, "1883", 0},
      {{"-w", "1.5"}, "invalid value \"1.5\" for flag -w: parse error", false, 1024, "1883", 0},
      {{"-w", "08"}, "invalid value \"08\" for flag -w: parse error", false, 1024, "1883", 0},
      {{"-w", "0x"}, "invalid value \"0x\" for flag -w: parse error", false, 1024, "1883", 0},
      {{"-w=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -w: value out of range",
       false,
       1024,
       "1883",
       0},
      {{"-w=99999999999999999999z"},
       "invalid value \"99999999999999999999z\" for flag -w: parse error",
       false,
       1024,
       "1883",
       0},
  };
  for (const auto& c : cases) {
    Flags f;
    const Error err = f.set.Parse(c.args);
    const std::string where = testing::PrintToString(c.args);
    EXPECT_EQ(err.text(), c.error) << where;
    EXPECT_EQ(static_cast<bool>(err), *c.error != '\0') << where;
    EXPECT_EQ(f.debug, c.debug) << where;
    EXPECT_EQ(f.worker, c.worker) << where;
    EXPECT_EQ(f.port, c.port) << where;
    EXPECT_EQ(f.set.Args().size(), c.rest) << where;
  }
}

TEST(FlagSet, RemembersWhichFlagsWereGiven) {
  Flags f;
  ASSERT_FALSE(f.set.Parse(std::vector<std::string>{"-d=false", "-p", "1"}));
  EXPECT_TRUE(f.set.IsSet("d"));
  EXPECT_TRUE(f.set.IsSet("p"));
  EXPECT_FALSE(f.set.IsSet("port"));
  EXPECT_FALSE(f.set.IsSet("w"));
  ASSERT_NE(f.set.Lookup("w"), nullptr);
  EXPECT_EQ(f.set.Lookup("w")->usage, "workers");
}

TEST(ParseBool, AcceptsExactlyTheListedSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_TRUE(ParseBool(s).value) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    const auto [b, err] = ParseBool(s);
    EXPECT_FALSE(b || err) << s;
  }
  for (const char* s : {"", "yes", "tRUE", "2", " true"}) EXPECT_TRUE(ParseBool(s).error) << s;
}

}  // namespace
}  // namespace zubrik::flag
