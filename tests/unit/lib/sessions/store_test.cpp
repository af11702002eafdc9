#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "lib/sessions/memprovider.h"
#include "lib/sessions/sessions.h"
#include "tests/unit/platform/random/getrandom_fake.h"

namespace zubrik::sessions {
namespace {

bool isBase64URL(const std::string& s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class StoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> mgr = std::make_shared<Manager>(NewMemProvider());
};

TEST(NewManager, MemIsRegisteredAndOtherNamesAreQuoted) {
  auto [mgr, err] = NewManager("mem");
  EXPECT_FALSE(err);
  EXPECT_NE(mgr, nullptr);
  auto [none, unknown] = NewManager("r\\edis");
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(unknown.text(), R"(session: unknown provider "r\\edis")");
}

TEST(RegisterDeathTest, SecondRegistrationOfANameExitsWithStatus1) {
  EXPECT_EXIT(Register("mem", NewMemProvider()), ::testing::ExitedWithCode(1),
              "session: Register called twice for provider mem");
}

TEST_F(StoreTest, GetFindsWhatNewFiled) {
  auto [missing, err] = mgr->Get("nobody");
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(err.text(), "store/Get: No session found for key nobody");

  auto [made, newErr] = mgr->New("c1");
  ASSERT_FALSE(newErr);
  EXPECT_EQ(made->ID(), "c1");
  EXPECT_EQ(mgr->Get("c1").value, made);
  EXPECT_EQ(mgr->Count(), 1);
  EXPECT_FALSE(mgr->Save("c1"));
  EXPECT_EQ(mgr->Get("c1").value, made);
}

TEST_F(StoreTest, NewReplacesTheRecordWhileOldHoldersKeepTheirs) {
  auto old = mgr->New("c").value;
  mqtt::ConnectPacket c;
  c.clientIdentifier = "c";
  ASSERT_FALSE(old->Init(c));
  ASSERT_FALSE(old->AddTopic("a", 1));

  auto fresh = mgr->New("c").value;
  EXPECT_NE(fresh, old);
  EXPECT_EQ(mgr->Get("c").value, fresh);
  EXPECT_TRUE(fresh->Topics().error);  // not initialised
  EXPECT_EQ(old->Topics().value.topics, std::vector<std::string>{"a"});
  EXPECT_EQ(mgr->Count(), 1);
}

TEST_F(StoreTest, DelAndCloseForgetRecords) {
  auto kept = mgr->New("a").value;
  mgr->New("b");
  mgr->Del("a");
  mgr->Del("never");
  EXPECT_EQ(mgr->Count(), 1);
  EXPECT_TRUE(mgr->Get("a").error);
  EXPECT_FALSE(mgr->Close());
  EXPECT_EQ(mgr->Count(), 0);
  EXPECT_FALSE(kept->RetainMessage(std::make_shared<mqtt::PublishPacket>()));
}

TEST_F(StoreTest, EmptyKeyIsReplacedByARandomOne) {
  std::set<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    auto [s, err] = mgr->New("");
    ASSERT_FALSE(err);
    const std::string key = s->ID().str();
    EXPECT_EQ(key.size(), 20u);
    EXPECT_TRUE(isBase64URL(key)) << key;
    EXPECT_EQ(mgr->Get(key).value, s);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2u);
}

TEST_F(StoreTest, FailingRandomSourceFilesUnderTheEmptyKey) {
  for (auto mode : {testing::GetrandomMode::Fail, testing::GetrandomMode::Short}) {
    testing::ScopedGetrandomMode broken(mode);
    EXPECT_EQ(sessionId(), "");
    auto [s, err] = mgr->New("");
    EXPECT_FALSE(err);
    EXPECT_EQ(mgr->Get("").value, s);
  }
}

}  // namespace
}  // namespace zubrik::sessions
