// Topics of 65 535 levels run through every operation on a thread whose
// stack is far smaller than one frame per level would need.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {
namespace {

constexpr std::size_t kMaxTopicBytes = 65535;
constexpr std::size_t kSmallStack = 256 * 1024;

// Runs fn to completion on a thread with a small stack.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

mqtt::PublishPtr publish(const std::string& topic, std::string payload) {
  auto p = std::make_shared<mqtt::PublishPacket>();
  p->topicName = topic;
  p->payload = std::move(payload);
  return p;
}

TEST(DeepTopics, EveryOperationSurvivesSixtyFiveThousandLevels) {
  const std::string slashes(kMaxTopicBytes, '/');  // 65 535 levels "+"
  std::string letters;                             // 32 768 levels "a"
  std::string pluses;                              // 32 768 levels "+"
  for (std::size_t i = 0; i + 1 < kMaxTopicBytes; i += 2) {
    letters += "a/";
    pluses += "+/";
  }
  letters += "a";
  pluses += "+";
  struct deep {
    const std::string& topic;
    std::string everythingBelow;
  };
  const deep topics[] = {{slashes, slashes + "#"}, {letters, letters + "/#"}};

  onSmallStack([&] {
    auto store = NewMemProvider();
    Subscriber s = std::make_shared<int>(0);
    std::vector<Subscriber> subs;
    std::vector<std::uint8_t> qoss;
    for (const deep& d : topics) {
      ASSERT_FALSE(store->Subscribe(d.topic, QosAtMostOnce, s).error);
      ASSERT_FALSE(store->Subscribe(d.everythingBelow, QosAtMostOnce, s).error);
      ASSERT_FALSE(store->Subscribers(d.topic, QosAtMostOnce, subs, qoss));
      EXPECT_EQ(subs.size(), 2u);
      ASSERT_FALSE(store->Retain(publish(d.topic, "x")));
    }
    // The walk follows "+" and "a" side by side down the letters.
    ASSERT_FALSE(store->Subscribe(pluses, QosAtMostOnce, s).error);
    ASSERT_FALSE(store->Subscribers(letters, QosAtMostOnce, subs, qoss));
    EXPECT_EQ(subs.size(), 3u);

    std::vector<mqtt::PublishPtr> msgs;
    ASSERT_FALSE(store->Retained(slashes, msgs));
    ASSERT_FALSE(store->Retained(pluses, msgs));
    ASSERT_FALSE(store->Retained("#", msgs));
    EXPECT_EQ(msgs.size(), 4u);

    ASSERT_FALSE(store->Unsubscribe(slashes, s));
    ASSERT_FALSE(store->Retain(publish(slashes, "")));
    // The letters' trees are left for Close and the destructor to take down.
    ASSERT_FALSE(store->Close());
    ASSERT_FALSE(store->Subscribe(letters, QosAtMostOnce, s).error);
    ASSERT_FALSE(store->Retain(publish(letters, "x")));
  });
}

TEST(DeepTopics, WideLevelsSpillThePendingWalk) {
  auto store = NewMemProvider();
  constexpr int kSiblings = 500;
  for (int i = 0; i < kSiblings; ++i) {
    ASSERT_FALSE(store->Retain(publish("w/" + std::to_string(i) + "/leaf", "x")));
  }
  std::vector<mqtt::PublishPtr> msgs;
  ASSERT_FALSE(store->Retained("w/+/leaf", msgs));
  EXPECT_EQ(msgs.size(), std::size_t{kSiblings});
  msgs.clear();
  ASSERT_FALSE(store->Retained("w/#", msgs));
  EXPECT_EQ(msgs.size(), std::size_t{kSiblings});
}

}  // namespace
}  // namespace zubrik::topics
