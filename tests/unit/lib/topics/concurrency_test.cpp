// Look-ups, subscribes and retained traffic from several threads at once; the
// sanitizer builds turn any race into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/topics/memtopics.h"

namespace zubrik::topics {
namespace {

TEST(Concurrency, LookupsRunBesideSubscribesAndRetains) {
  auto store = NewMemProvider();
  Subscriber steady = std::make_shared<int>(0);
  ASSERT_FALSE(store->Subscribe("c/+", QosAtMostOnce, steady).error);

  constexpr int kWriters = 2;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      Subscriber mine = std::make_shared<int>(w);
      for (int i = 0; i < kRounds; ++i) {
        const std::string filter = "c/" + std::to_string(i % 16) + "/#";
        auto msg = std::make_shared<mqtt::PublishPacket>();
        msg->topicName = "c/" + std::to_string(w);
        msg->payload = i % 2 ? "" : "x";
        if (store->Subscribe(filter, QosAtLeastOnce, mine).error ||
            store->Unsubscribe(filter, mine)) {
          failed = true;
        }
        (void)store->Retain(msg);  // clearing an absent topic may fail
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::vector<Subscriber> subs;
      std::vector<std::uint8_t> qoss;
      std::vector<mqtt::PublishPtr> msgs;
      for (int i = 0; i < kRounds; ++i) {
        if (store->Subscribers("c/" + std::to_string((i + r) % 16), QosAtMostOnce, subs, qoss) ||
            std::find(subs.begin(), subs.end(), steady) == subs.end()) {
          failed = true;
        }
        msgs.clear();
        if (store->Retained("c/#", msgs)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace zubrik::topics
