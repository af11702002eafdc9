#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "broker/registry.h"

namespace zubrik::broker {
namespace {

TEST(Registry, DeleteIfRemovesOnlyTheEntryStillHeldByTheCaller) {
  Registry<int> registry;
  auto older = std::make_shared<int>(1);
  auto newer = std::make_shared<int>(2);
  registry.Store("id", older);
  registry.Store("id", newer);  // a newer connection replaced the older one

  EXPECT_FALSE(registry.DeleteIf("id", older.get()));
  EXPECT_EQ(registry.Load("id"), newer);
  EXPECT_TRUE(registry.DeleteIf("id", newer.get()));
  EXPECT_EQ(registry.Load("id"), nullptr);
  EXPECT_FALSE(registry.DeleteIf("absent", newer.get()));
}

TEST(Registry, SnapshotHoldsTheEntriesOfTheMoment) {
  Registry<int> registry;
  registry.Store("a", std::make_shared<int>(1));
  registry.Store("b", std::make_shared<int>(2));
  auto entries = registry.Snapshot();
  registry.DeleteIf("a", registry.Load("a").get());
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(registry.Size(), 1u);
}

// Holders of one key follow each other in the order they asked, each
// holding across a suspension; another key never waits.
TEST(KeyedLock, SerialisesOneKeyAcrossSuspensionsAndLeavesOthersFree) {
  asio::io_context io;
  KeyedLock locks;
  std::vector<std::string> events;

  auto holder = [&](std::string name, std::string key) -> asio::awaitable<void> {
    KeyedLock::Guard guard = co_await locks.Lock(key);
    EXPECT_TRUE(guard.owns_lock());
    events.push_back(name + " in");
    for (int i = 0; i < 3; ++i) co_await asio::post(io, asio::use_awaitable);
    events.push_back(name + " out");
  };
  asio::co_spawn(io, holder("a1", "a"), asio::detached);
  asio::co_spawn(io, holder("a2", "a"), asio::detached);
  asio::co_spawn(io, holder("b1", "b"), asio::detached);
  asio::co_spawn(io, holder("a3", "a"), asio::detached);
  io.run();

  // b1 runs beside a1; a2 and a3 each wait for the one before.
  auto pos = [&](const std::string& e) {
    return std::find(events.begin(), events.end(), e) - events.begin();
  };
  ASSERT_EQ(events.size(), 8u);
  EXPECT_LT(pos("b1 in"), pos("a1 out"));
  EXPECT_LT(pos("a1 out"), pos("a2 in"));
  EXPECT_LT(pos("a2 out"), pos("a3 in"));
}

TEST(KeyedLock, ManyThreadsOnOneKeyNeverOverlap) {
  asio::thread_pool threads(4);
  KeyedLock locks;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  constexpr int kHolders = 200;
  for (int i = 0; i < kHolders; ++i) {
    asio::co_spawn(
        threads,
        [&]() -> asio::awaitable<void> {
          KeyedLock::Guard guard = co_await locks.Lock("same");
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          inside.fetch_sub(1);
          guard.unlock();
          done.fetch_add(1);
        },
        asio::detached);
  }
  threads.join();
  EXPECT_EQ(done.load(), kHolders);
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace zubrik::broker
