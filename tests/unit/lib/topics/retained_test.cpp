#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {
namespace {

mqtt::PublishPtr publish(std::string topic, std::string payload) {
  auto p = std::make_shared<mqtt::PublishPacket>();
  p->header.qos = QosAtLeastOnce;
  p->header.retain = true;
  p->messageID = 7;
  p->topicName = std::move(topic);
  p->payload = std::move(payload);
  return p;
}

class RetainedTest : public ::testing::Test {
 protected:
  void retain(const std::string& topic, const std::string& payload) {
    ASSERT_FALSE(store->Retain(publish(topic, payload))) << topic;
  }

  // The payloads of the messages that match the filter, sorted.
  std::vector<std::string> payloads(const std::string& filter) {
    std::vector<mqtt::PublishPtr> msgs;
    Error err = store->Retained(filter, msgs);
    EXPECT_FALSE(err) << filter << ": " << err.text();
    std::vector<std::string> out;
    for (const auto& m : msgs) out.push_back(m->payload);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<TopicsProvider> store = NewMemProvider();
};

using Payloads = std::vector<std::string>;

TEST_F(RetainedTest, FiltersMatchStoredTopicNames) {
  retain("a/b", "ab");
  retain("a", "a");
  retain("/x", "/x");
  retain("y/x", "yx");
  retain("c/+", "c+");
  const std::vector<std::pair<std::string, Payloads>> cases = {
      {"a/b", {"ab"}},
      {"a/+", {"ab"}},
      {"a/#", {"a", "ab"}},
      {"+/b", {"ab"}},
      {"+/+", {"/x", "ab", "c+", "yx"}},
      {"+/#", {"/x", "a", "ab", "c+", "yx"}},
      {"#", {"/x", "a", "ab", "c+", "yx"}},
      {"a", {"a"}},
      {"a/b/c", {}},
      {"b/#", {}},
      {"/x", {"/x", "yx"}},
      {"+/x", {"/x", "yx"}},
      {"y/x", {"yx"}},
      {"c/+", {"c+"}},
      {"c/#", {"c+"}},
      {"c/d", {}},
  };
  for (const auto& [filter, want] : cases) EXPECT_EQ(payloads(filter), want) << filter;
}

TEST_F(RetainedTest, HandsOutTheStoredRecordItself) {
  auto msg = publish("a/b", "x");
  ASSERT_FALSE(store->Retain(msg));
  std::vector<mqtt::PublishPtr> msgs;
  ASSERT_FALSE(store->Retained("a/b", msgs));
  ASSERT_FALSE(store->Retained("a/b", msgs));  // appends
  EXPECT_EQ(msgs, (std::vector<mqtt::PublishPtr>{msg, msg}));
}

TEST_F(RetainedTest, ReplacesAndClears) {
  retain("a/b", "first");
  retain("a/b", "second");
  EXPECT_EQ(payloads("a/b"), Payloads{"second"});
  retain("a/b", "");
  EXPECT_EQ(payloads("#"), Payloads{});
  EXPECT_EQ(store->Retain(publish("never", "")).text(), "No topic found");
  EXPECT_EQ(store->Retain(nullptr).text(), "Retained message cannot be nil");
}

TEST_F(RetainedTest, ClearingPrunesOnlyEmptiedNodes) {
  rnode root;
  ASSERT_FALSE(rinsert(root, "a", publish("a", "a")));
  ASSERT_FALSE(rinsert(root, "a/b", publish("a/b", "ab")));
  ASSERT_FALSE(rremove(root, "a/b"));
  const rnode* a = root.rnodes.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->msg);
  EXPECT_TRUE(a->rnodes.empty());

  ASSERT_FALSE(rinsert(root, "a/b", publish("a/b", "ab")));
  ASSERT_FALSE(rremove(root, "a"));
  ASSERT_EQ(root.rnodes.find("a"), a);  // a/b still hangs below
  EXPECT_FALSE(a->msg);

  ASSERT_FALSE(rremove(root, "a/b"));
  EXPECT_TRUE(root.rnodes.empty());
}

TEST_F(RetainedTest, ClearingAParentOfAStoredTopicSucceeds) {
  retain("a/b", "ab");
  EXPECT_FALSE(store->Retain(publish("a", "")));
  EXPECT_EQ(payloads("#"), Payloads{"ab"});
}

TEST_F(RetainedTest, MultiLevelGivesParentsBeforeDescendants) {
  for (const char* t : {"a/b/c", "a", "a/b", "a/x", "z", "z/y"}) retain(t, t);
  std::vector<mqtt::PublishPtr> msgs;
  ASSERT_FALSE(store->Retained("#", msgs));
  ASSERT_EQ(msgs.size(), 6u);
  auto pos = [&msgs](const std::string& t) {
    return std::find_if(msgs.begin(), msgs.end(), [&](auto& m) { return m->topicName == t; }) -
           msgs.begin();
  };
  EXPECT_LT(pos("a"), pos("a/b"));
  EXPECT_LT(pos("a/b"), pos("a/b/c"));
  EXPECT_LT(pos("a"), pos("a/x"));
  EXPECT_LT(pos("z"), pos("z/y"));
}

TEST_F(RetainedTest, MalformedTopicsStoreNothing) {
  EXPECT_EQ(store->Retain(publish("a/b#", "x")).text(),
            "Wildcard character '#' must occupy entire topic level");
  rnode root;
  EXPECT_TRUE(rinsert(root, "a/b#", publish("a/b#", "x")));
  EXPECT_TRUE(root.rnodes.empty());

  retain("a/b", "ab");
  std::vector<mqtt::PublishPtr> msgs;
  EXPECT_EQ(store->Retained("a/b+", msgs).text(),
            "Wildcard character '+' must occupy entire topic level");
  EXPECT_EQ(store->Retained("+/b+", msgs).text(),
            "Wildcard character '+' must occupy entire topic level");
}

}  // namespace
}  // namespace zubrik::topics
