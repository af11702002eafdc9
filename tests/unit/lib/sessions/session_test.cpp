#include "lib/sessions/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zubrik::sessions {
namespace {

constexpr char kNotInitialized[] = "Session not yet initialized";

mqtt::ConnectPacket connect(std::string_view clientId, bool will = false) {
  mqtt::ConnectPacket c;
  c.clientIdentifier = clientId;
  c.willFlag = will;
  c.willQos = 2;
  c.willRetain = true;
  c.willTopic = "last/words";
  c.willMessage = "bye";
  return c;
}

TEST(Session, FiledRecordRefusesTopicOperations) {
  Session s("key");
  EXPECT_EQ(s.AddTopic("a", 0).text(), kNotInitialized);
  EXPECT_EQ(s.RemoveTopic("a").text(), kNotInitialized);
  EXPECT_EQ(s.Topics().error.text(), kNotInitialized);
  EXPECT_EQ(s.ID(), "key");
  EXPECT_FALSE(s.WillFlag());
  EXPECT_FALSE(s.CleanSession());
  // Update and RetainMessage work on any record.
  EXPECT_FALSE(s.Update(connect("client")));
  EXPECT_EQ(s.ID(), "client");
  EXPECT_EQ(s.AddTopic("a", 0).text(), kNotInitialized);
  auto p = std::make_shared<mqtt::PublishPacket>();
  EXPECT_FALSE(s.RetainMessage(p));
  EXPECT_EQ(s.Retained(), p);
}

TEST(Session, InitBuildsTheWillOnlyWhenFlagged) {
  Session plain("k");
  ASSERT_FALSE(plain.Init(connect("c")));
  EXPECT_EQ(plain.Will(), nullptr);

  Session flagged("k");
  ASSERT_FALSE(flagged.Init(connect("c", true)));
  auto w = flagged.Will();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->header.qos, 2);
  EXPECT_TRUE(w->header.retain);
  EXPECT_FALSE(w->header.dup);
  EXPECT_EQ(w->messageID, 0);
  EXPECT_EQ(w->topicName, "last/words");
  EXPECT_EQ(w->payload, "bye");
  EXPECT_EQ(flagged.ID(), "c");
}

TEST(Session, SecondInitChangesNothing) {
  Session s("k");
  auto first = connect("first", true);
  ASSERT_FALSE(s.Init(first));
  ASSERT_FALSE(s.AddTopic("a/b", 1));
  auto will = s.Will();
  EXPECT_EQ(s.Init(connect("second")).text(), "Session already initialized");
  EXPECT_EQ(s.ID(), "first");
  EXPECT_EQ(s.Will(), will);
  EXPECT_EQ(s.Topics().value.topics, std::vector<std::string>{"a/b"});
}

TEST(Session, TopicsFollowAddAndRemove) {
  Session s("k");
  ASSERT_FALSE(s.Init(connect("c")));
  auto [empty, err] = s.Topics();
  EXPECT_FALSE(err);
  EXPECT_TRUE(empty.topics.empty() && empty.qoss.empty());

  ASSERT_FALSE(s.AddTopic("a", 0));
  ASSERT_FALSE(s.AddTopic("a", 1));
  ASSERT_FALSE(s.AddTopic("b/#", 2));
  EXPECT_FALSE(s.RemoveTopic("never"));
  auto list = s.Topics().value;
  ASSERT_EQ(list.topics.size(), 2u);
  ASSERT_EQ(list.qoss.size(), 2u);
  for (std::size_t i = 0; i < list.topics.size(); ++i) {
    EXPECT_EQ(list.qoss[i], list.topics[i] == "a" ? 1 : 2) << list.topics[i];
  }
  ASSERT_FALSE(s.RemoveTopic("a"));
  EXPECT_EQ(s.Topics().value.topics, std::vector<std::string>{"b/#"});
}

TEST(Session, UpdateReplacesOnlyTheConnect) {
  Session s("k");
  ASSERT_FALSE(s.Init(connect("c", true)));
  ASSERT_FALSE(s.AddTopic("a", 1));
  auto will = s.Will();
  auto newer = connect("c");
  newer.cleanSession = true;
  ASSERT_FALSE(s.Update(newer));
  EXPECT_TRUE(s.CleanSession());
  EXPECT_FALSE(s.WillFlag());
  EXPECT_EQ(s.Will(), will);
  EXPECT_EQ(s.Topics().value.topics, std::vector<std::string>{"a"});
}

// The record keeps its own copy of what it reads back from the CONNECT: the
// packet given to Init is neither kept nor written, and the record's id
// shares the packet's text instead of copying it.
TEST(Session, KeepsTheConnectFactsNotThePacket) {
  Session s("k");
  auto c = connect("a-client-identifier-past-the-inline-size", true);
  ASSERT_FALSE(s.Init(c));
  EXPECT_TRUE(s.ID().SameAs(c.clientIdentifier));
  auto will = s.Will();
  s.SetWillFlag(false);
  EXPECT_TRUE(c.willFlag);
  EXPECT_FALSE(s.WillFlag());
  EXPECT_EQ(s.Will(), will);  // the will itself stays
  c.cleanSession = true;
  EXPECT_FALSE(s.CleanSession());
}

}  // namespace
}  // namespace zubrik::sessions
