// The router's member table: one broker per address and per identifier, and
// the node list it hands out.
#include <gtest/gtest.h>

#include "tools/router/members.h"

namespace zubrik::router {
namespace {

TEST(Members, RecordsEachBrokerOnceAndListsThem) {
  Members m;
  EXPECT_EQ(m.NodeList(), R"({"data":{}})");
  EXPECT_TRUE(m.Record(1, "a", "h:1"));
  EXPECT_TRUE(m.Record(2, "b", "h:2"));
  EXPECT_FALSE(m.Record(2, "b", "h:2"));  // the same INFO again changes nothing
  EXPECT_EQ(m.NodeList(), R"({"data":{"a":"h:1","b":"h:2"}})");
}

TEST(Members, ARestartedBrokerTakesOverItsAddress) {
  Members m;
  m.Record(1, "old", "h:1");
  m.Record(2, "b", "h:2");
  // The old link has not timed out yet; the new identifier at the address wins.
  EXPECT_TRUE(m.Record(3, "new", "h:1"));
  EXPECT_EQ(m.NodeList(), R"({"data":{"b":"h:2","new":"h:1"}})");
  // The old link going away no longer changes the list.
  EXPECT_FALSE(m.Forget(1));
  EXPECT_TRUE(m.Forget(3));
  EXPECT_EQ(m.NodeList(), R"({"data":{"b":"h:2"}})");
}

TEST(Members, OneIdentifierStandsOnceAndTextsAreEscaped) {
  Members m;
  m.Record(1, "a", "h:1");
  EXPECT_TRUE(m.Record(2, "a", "h:9"));
  m.Record(3, "q\"", "h:\\");
  EXPECT_EQ(m.NodeList(), R"({"data":{"a":"h:9","q\"":"h:\\"}})");
}

}  // namespace
}  // namespace zubrik::router
