#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib/topics/memtopics.h"
#include "lib/topics/topics.h"

namespace zubrik::topics {
namespace {

TEST(NewManager, MemIsRegisteredBeforeMainAndShared) {
  auto [first, err1] = NewManager("mem");
  auto [second, err2] = NewManager("mem");
  ASSERT_FALSE(err1);
  ASSERT_FALSE(err2);
  ASSERT_TRUE(first && second);

  Subscriber s = std::make_shared<int>(0);
  ASSERT_FALSE(first->Subscribe("registry/test", QosAtMostOnce, s).error);
  std::vector<Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  ASSERT_FALSE(second->Subscribers("registry/test", QosAtMostOnce, subs, qoss));
  EXPECT_EQ(subs, std::vector<Subscriber>{s});
  EXPECT_FALSE(second->Unsubscribe("registry/test", s));
}

TEST(NewManager, UnknownNameIsQuoted) {
  auto [mgr, err] = NewManager("re\"dis\n");
  EXPECT_EQ(mgr, nullptr);
  EXPECT_EQ(err.text(), R"(session: unknown provider "re\"dis\n")");
}

TEST(RegisterDeathTest, SecondRegistrationOfANameExitsWithStatus1) {
  EXPECT_EXIT(Register("mem", NewMemProvider()), ::testing::ExitedWithCode(1),
              "topics: Register called twice for provider mem");
}

}  // namespace
}  // namespace zubrik::topics
