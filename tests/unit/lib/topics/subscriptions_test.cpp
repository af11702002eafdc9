#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {
namespace {

Subscriber newSub() { return std::make_shared<int>(0); }

class SubscriptionsTest : public ::testing::Test {
 protected:
  // Subscribes a fresh subscriber to each filter.
  void subscribeEach(const std::vector<std::string>& filters) {
    for (const auto& f : filters) {
      Subscriber s = newSub();
      names[s.get()] = f;
      auto [granted, err] = store->Subscribe(f, QosAtLeastOnce, s);
      ASSERT_FALSE(err) << f << ": " << err.text();
    }
  }

  // The filters whose subscribers match the topic, and the look-up's error.
  std::multiset<std::string> matching(const std::string& topic, Error* err = nullptr) {
    Error e = store->Subscribers(topic, QosAtMostOnce, subs, qoss);
    if (err) *err = e;
    EXPECT_EQ(subs.size(), qoss.size());
    std::multiset<std::string> filters;
    for (const auto& s : subs) filters.insert(names.at(s.get()));
    return filters;
  }

  std::shared_ptr<TopicsProvider> store = NewMemProvider();
  std::map<const void*, std::string> names;
  std::vector<Subscriber> subs;
  std::vector<std::uint8_t> qoss;
};

TEST_F(SubscriptionsTest, SubscribeChecksQosAndSubscriber) {
  Subscriber s = newSub();
  for (std::uint8_t qos : {QosAtMostOnce, QosAtLeastOnce, QosExactlyOnce}) {
    auto [granted, err] = store->Subscribe("a", qos, s);
    EXPECT_FALSE(err);
    EXPECT_EQ(granted, qos);
  }
  for (const Subscriber& sub : {s, Subscriber{}}) {
    auto [granted, err] = store->Subscribe("a", 3, sub);
    EXPECT_EQ(granted, QosFailure);
    EXPECT_EQ(err.text(), "Invalid QoS 3");
  }
  auto [granted, err] = store->Subscribe("a", QosAtMostOnce, nullptr);
  EXPECT_EQ(granted, QosFailure);
  EXPECT_EQ(err.text(), "Subscriber cannot be nil");
}

TEST_F(SubscriptionsTest, MalformedFiltersAreRefusedAndLeaveNoNodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b#", "Wildcard character '#' must occupy entire topic level"},
      {"a+", "Wildcard character '+' must occupy entire topic level"},
      {"#/a", "Multi-level wildcard found in topic and it's not at the last level"},
      {"a/#b", "Wildcard characters '#' and '+' must occupy entire topic level"},
      {"+a", "Wildcard characters '#' and '+' must occupy entire topic level"},
      {"x/\xff", "Topic level must be valid UTF-8 without the character U+0000"},
      {std::string("x/\0", 3), "Topic level must be valid UTF-8 without the character U+0000"},
  };
  snode root;
  for (const auto& [filter, text] : cases) {
    auto [granted, err] = store->Subscribe(filter, QosAtMostOnce, newSub());
    EXPECT_EQ(granted, QosFailure) << filter;
    EXPECT_EQ(err.text(), text) << filter;
    EXPECT_EQ(sinsert(root, filter, QosAtMostOnce, newSub()).text(), text);
  }
  EXPECT_TRUE(root.snodes.empty());
}

TEST_F(SubscriptionsTest, ResubscribingUpdatesQosInPlace) {
  snode root;
  Subscriber first = newSub(), second = newSub();
  ASSERT_FALSE(sinsert(root, "a", QosAtMostOnce, first));
  ASSERT_FALSE(sinsert(root, "a", QosAtMostOnce, second));
  ASSERT_FALSE(sinsert(root, "a", QosExactlyOnce, first));
  const snode& a = *root.snodes.find("a");
  EXPECT_EQ(a.subs, (std::vector<Subscriber>{first, second}));
  EXPECT_EQ(a.qos, (std::vector<std::uint8_t>{QosExactlyOnce, QosAtMostOnce}));
}

TEST_F(SubscriptionsTest, MatchesTopicNamesAgainstFilters) {
  subscribeEach({"a/b", "a/+", "a/#", "#", "+/b", "+/+", "+/#", "a", "a/b/c", "b/#", "/a", "+/a",
                 "", "x/a", "$SYS/#"});
  const std::map<std::string, std::multiset<std::string>> cases = {
      {"a/b", {"a/b", "a/+", "a/#", "#", "+/b", "+/+", "+/#"}},
      {"a/b/", {"a/b", "a/+", "a/#", "#", "+/b", "+/+", "+/#"}},  // same topic name
      {"a", {"a/#", "#", "+/#", "a"}},
      {"x/a", {"/a", "+/a", "x/a", "#", "+/+", "+/#"}},  // "/a" is "+/a"
      {"y/a", {"/a", "+/a", "#", "+/+", "+/#"}},
      {"/a", {"/a", "+/a", "#", "+/+", "+/#"}},
      {"", {"", "#"}},
      {"a/+", {"a/+", "a/#", "#", "+/+", "+/#"}},  // a literal "+" level
      {"$SYS/broker/connection/clients/x", {"#", "+/#", "$SYS/#"}},
  };
  for (const auto& [topic, filters] : cases) {
    Error err;
    EXPECT_EQ(matching(topic, &err), filters) << topic;
    EXPECT_FALSE(err) << topic;
  }
}

TEST_F(SubscriptionsTest, SubscribersHandsBackTheMessageQosAndReusesTheLists) {
  Subscriber s = newSub();
  ASSERT_FALSE(store->Subscribe("a", QosExactlyOnce, s).error);
  subs.assign(5, newSub());
  qoss.assign(5, 7);
  ASSERT_FALSE(store->Subscribers("a", QosAtLeastOnce, subs, qoss));
  EXPECT_EQ(subs, std::vector<Subscriber>{s});
  EXPECT_EQ(qoss, std::vector<std::uint8_t>{QosAtLeastOnce});

  EXPECT_EQ(store->Subscribers("a", 3, subs, qoss).text(), "Invalid QoS 3");
  EXPECT_EQ(subs, std::vector<Subscriber>{s});  // untouched
}

TEST_F(SubscriptionsTest, MalformedTopicFailsOnlyWhenTheWalkReachesIt) {
  subscribeEach({"#", "z"});
  Error err;
  EXPECT_EQ(matching("x/y+", &err), std::multiset<std::string>{"#"});
  EXPECT_FALSE(err);

  for (const std::string filter : {"x", "+"}) {
    auto other = NewMemProvider();
    ASSERT_FALSE(other->Subscribe(filter, QosAtMostOnce, newSub()).error);
    EXPECT_EQ(other->Subscribers("x/y+", QosAtMostOnce, subs, qoss).text(),
              "Wildcard character '+' must occupy entire topic level")
        << filter;
  }
}

// A "#" takes the levels below it unparsed; a topic that no level may hold
// still reaches none of its subscribers.
TEST_F(SubscriptionsTest, TopicThatIsNotTextMatchesNoMultiLevelWildcard) {
  subscribeEach({"#", "a/#", "+/#"});
  const std::vector<std::string> topics = {"a/\xff", "a/b/\xc3", "x/y/z\xed\xa0\x80",
                                           std::string("a/\0", 3)};
  for (const std::string& topic : topics) {
    Error err;
    matching(topic, &err);
    EXPECT_EQ(err.text(), "Topic level must be valid UTF-8 without the character U+0000") << topic;
  }
  Error err;
  EXPECT_EQ(matching("a/\xc3\xa9", &err), (std::multiset<std::string>{"#", "a/#", "+/#"}));
  EXPECT_FALSE(err);
}

TEST_F(SubscriptionsTest, UnsubscribeReportsWhatIsMissing) {
  Subscriber s = newSub(), stranger = newSub();
  ASSERT_FALSE(store->Subscribe("a/b", QosAtMostOnce, s).error);
  EXPECT_EQ(store->Unsubscribe("a/c", s).text(), "No topic found");
  EXPECT_EQ(store->Unsubscribe("a/b", stranger).text(), "No topic found for subscriber");
  EXPECT_EQ(store->Unsubscribe("a/b+", s).text(),
            "Wildcard character '+' must occupy entire topic level");
  ASSERT_FALSE(store->Subscribers("a/b", QosAtMostOnce, subs, qoss));
  EXPECT_EQ(subs, std::vector<Subscriber>{s});
  EXPECT_FALSE(store->Unsubscribe("a/b", s));
  ASSERT_FALSE(store->Subscribers("a/b", QosAtMostOnce, subs, qoss));
  EXPECT_TRUE(subs.empty());
}

TEST_F(SubscriptionsTest, UnsubscribeWithoutSubscriberEmptiesTheFilter) {
  snode root;
  ASSERT_FALSE(sinsert(root, "a", QosAtMostOnce, newSub()));
  ASSERT_FALSE(sinsert(root, "a", QosAtMostOnce, newSub()));
  EXPECT_FALSE(sremove(root, "a", nullptr));
  EXPECT_TRUE(root.snodes.empty());
}

TEST_F(SubscriptionsTest, UnsubscribePrunesEmptiedNodes) {
  Subscriber s = newSub(), owner = newSub(), keep = newSub();
  snode root;
  ASSERT_FALSE(sinsert(root, "a/b/c", QosAtMostOnce, s));
  ASSERT_FALSE(sremove(root, "a/b/c", s));
  EXPECT_TRUE(root.snodes.empty());

  ASSERT_FALSE(sinsert(root, "a", QosAtMostOnce, owner));
  ASSERT_FALSE(sinsert(root, "a/b/c", QosAtMostOnce, s));
  ASSERT_FALSE(sinsert(root, "a/b/c", QosAtMostOnce, keep));
  ASSERT_FALSE(sremove(root, "a/b/c", s));
  const snode* a = root.snodes.find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a->snodes.find("b")->snodes.find("c"), nullptr);  // keep is there
  ASSERT_FALSE(sremove(root, "a/b/c", keep));
  ASSERT_EQ(root.snodes.find("a"), a);
  EXPECT_EQ(a->subs, std::vector<Subscriber>{owner});
  EXPECT_TRUE(a->snodes.empty());
}

TEST_F(SubscriptionsTest, OneSubscriberOnSeveralFiltersMatchesOnceForEach) {
  Subscriber s = newSub();
  for (const char* f : {"a/b", "a/+", "#"}) ASSERT_FALSE(store->Subscribe(f, 0, s).error);
  ASSERT_FALSE(store->Subscribers("a/b", QosAtMostOnce, subs, qoss));
  EXPECT_EQ(subs, std::vector<Subscriber>(3, s));
}

}  // namespace
}  // namespace zubrik::topics
