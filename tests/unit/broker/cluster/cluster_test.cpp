// The cluster links on a clock of the test's own: back-offs, attempts, pings
// and the one dial per address, without a network and without waiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/alarm.h"
#include "broker/broker.h"
#include "broker/cluster.h"
#include "platform/mqtt/codec.h"
#include "tests/unit/broker/wire.h"
#include "tests/unit/fake_stream.h"

namespace zubrik::broker {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// How long a test polls for something that happens at once.
constexpr auto kPollLimit = 10s;
constexpr auto kPollStep = 1ms;

template <class Done>
bool pollUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kPollLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
  return true;
}

// A broker whose dials, sleeps and ping waits are the test's: dials fail
// until `failures` runs out, then give a stream whose peer never sends
// anything; sleeps and ticks are recorded and return at once (a tick says
// "cancelled" unless `ticks` allows more).
class ClusterTest : public ::testing::Test {
 protected:
  ClusterTest() : io(2) {
    Config config;
    config.Worker = 4;
    config.Router = "router:9888";
    config.Cluster.Port = "1884";
    Result<BrokerPtr> made = NewBroker(config, io);
    EXPECT_FALSE(made.error) << made.error.text();
    broker = std::move(made.value);
    broker->clusterHooks = ClusterHooks{
        .dial = [this](asio::any_io_executor executor,
                       std::string_view address) -> asio::awaitable<Result<net::StreamPtr>> {
          std::shared_ptr<Alarm> gate;
          {
            std::lock_guard lock(mu);
            dialled.emplace_back(address);
            gate = dialGate;
          }
          if (gate) (void)co_await gate->Wait(1h);
          std::lock_guard lock(mu);
          if (failures > 0) {
            --failures;
            co_return Result<net::StreamPtr>{nullptr, Error("connection refused")};
          }
          streams.push_back(std::make_shared<FakeStream>(executor));
          streams.back()->stayOpen = true;
          co_return Result<net::StreamPtr>{streams.back(), {}};
        },
        .sleep = [this](seconds delay) -> asio::awaitable<void> {
          std::function<void()> hook;
          {
            std::lock_guard lock(mu);
            sleeps.push_back(delay);
            hook = onSleep;
          }
          if (hook) hook();
          co_return;
        },
        .tick = [this](Alarm& alarm, seconds period) -> asio::awaitable<bool> {
          int left = 0;
          {
            std::lock_guard lock(mu);
            periods.push_back(period);
            left = ticks > 0 ? ticks-- : 0;
          }
          if (left > 0) co_return !alarm.rung();
          // Out of quick ticks: a real wait of the whole period.
          co_return co_await alarm.Wait(period);
        },
    };
    io.Run();
  }
  ~ClusterTest() override {
    io.Stop();
    io.Join();
  }

  void setNodes(NodeList list) {
    std::lock_guard lock(broker->mu);
    broker->nodes = std::make_shared<const NodeList>(std::move(list));
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(io.executor(0), std::move(task), asio::use_future).get();
  }

  std::vector<seconds> recordedSleeps() {
    std::lock_guard lock(mu);
    return sleeps;
  }
  std::size_t dialCount() {
    std::lock_guard lock(mu);
    return dialled.size();
  }

  net::IoThreads io;
  BrokerPtr broker;
  std::mutex mu;
  int failures = 0;
  int ticks = 0;
  std::shared_ptr<Alarm> dialGate;
  std::function<void()> onSleep;
  std::vector<std::string> dialled;
  std::vector<seconds> sleeps;
  std::vector<seconds> periods;
  std::vector<std::shared_ptr<FakeStream>> streams;
};

std::vector<seconds> backOffs(std::initializer_list<long> head, std::size_t tail, long ceiling) {
  std::vector<seconds> out;
  for (long s : head) out.emplace_back(s);
  out.insert(out.end(), tail, seconds(ceiling));
  return out;
}

TEST_F(ClusterTest, RouterIsDialledWithoutLimitBackingOffFromOneToTwentySeconds) {
  failures = 12;
  run(broker->ConnectToDiscovery());
  EXPECT_EQ(recordedSleeps(), backOffs({1, 2, 4, 8, 16}, 7, 20));
  ASSERT_EQ(dialCount(), 13U);
  EXPECT_EQ(dialled.front(), "router:9888");

  // CONNECT with an empty protocol name, level 0, Clean Session and
  // keep-alive 60, then the INFO message with the local host and the
  // cluster port.
  ASSERT_EQ(streams.size(), 1U);
  ASSERT_TRUE(pollUntil([&] { return streams[0]->bytes().size() > 46; }));
  const std::string written = streams[0]->bytes();
  const std::string connect = written.substr(0, 46);
  EXPECT_EQ(connect.substr(0, 10), std::string("\x10\x2c\x00\x00\x00\x02\x00\x3c\x00\x24", 10));
  EXPECT_EQ(connect.substr(10), broker->id);
  EXPECT_EQ(written.substr(46), wire(NewInfo(broker->id, "10.1.2.3:1884")));
}

TEST_F(ClusterTest, NodeDialGivesUpAfterFiftyTwoAttemptsAndFiftyOneSleeps) {
  failures = 1000;
  setNodes({{"peer", "10.0.0.9:1884"}});
  run(broker->connectRouter("peer", "10.0.0.9:1884"));
  EXPECT_EQ(dialCount(), 52U);
  EXPECT_EQ(recordedSleeps(), backOffs({1, 2, 4, 8, 16}, 46, 32));
  EXPECT_EQ(broker->remotes.Size(), 0U);
}

TEST_F(ClusterTest, NodeDialStopsOnceTheNodeLeavesTheList) {
  failures = 1000;
  setNodes({{"peer", "10.0.0.9:1884"}});
  onSleep = [this] {
    if (sleeps.size() == 3) setNodes({{"other", "10.0.0.8:1884"}});
  };
  run(broker->connectRouter("peer", "10.0.0.9:1884"));
  EXPECT_EQ(dialCount(), 3U);
}

TEST_F(ClusterTest, NodesThatMayNotBeDialledAreNot) {
  // Matched by address, or by identifier whatever its value.
  setNodes({{"a", "10.0.0.1:1"}, {"b", std::nullopt}});
  EXPECT_TRUE(broker->checkNodeExist("x", "10.0.0.1:1"));
  EXPECT_TRUE(broker->checkNodeExist("b", "10.0.0.2:1"));
  EXPECT_FALSE(broker->checkNodeExist("c", "10.0.0.3:1"));
  EXPECT_FALSE(broker->checkNodeExist(broker->id, "10.0.0.1:1"));
  run(broker->connectRouter(broker->id, "10.0.0.1:1"));
  run(broker->connectRouter("c", "10.0.0.3:1"));
  EXPECT_EQ(dialCount(), 0U);
}

TEST_F(ClusterTest, LinkPingsEveryFiftySecondsAndItsPingTaskEndsAtOnceOnClose) {
  ticks = 3;
  setNodes({{"peer", "10.0.0.9:1884"}});
  run(broker->connectRouter("peer", "10.0.0.9:1884"));
  ASSERT_EQ(broker->remotes.Size(), 1U);
  std::weak_ptr<client> link = broker->remotes.Snapshot().front();

  mqtt::ConnectPacket connect;
  connect.cleanSession = true;
  connect.keepalive = kLinkKeepAlive;
  connect.clientIdentifier = link.lock()->info.clientID;
  const std::string pings =
      wire(mqtt::PingreqPacket()) + wire(mqtt::PingreqPacket()) + wire(mqtt::PingreqPacket());
  // The fourth tick waits the whole period.
  ASSERT_TRUE(pollUntil([&] {
    std::lock_guard lock(mu);
    return periods.size() == 4;
  }));
  EXPECT_EQ(streams[0]->bytes(), wire(connect) + pings);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(periods, std::vector<seconds>(4, 50s));
  }
  EXPECT_EQ(link.lock()->route->remoteID(), "peer");
  EXPECT_EQ(link.lock()->route->remoteUrl, "10.0.0.9:1884");

  // Closing rings the ping task's wait: nothing keeps the link afterwards.
  // (The node is out of the list, so the re-dial ends at once.)
  setNodes({});
  run(link.lock()->Close());
  EXPECT_TRUE(pollUntil([&] { return link.expired(); }));
  EXPECT_EQ(broker->remotes.Size(), 0U);
}

TEST_F(ClusterTest, OneDialPerAddressAtATime) {
  dialGate = std::make_shared<Alarm>(io.executor(0));  // where the dial runs
  setNodes({{"peer", "10.0.0.9:1884"}, {"again", "10.0.0.9:1884"}});
  auto first = asio::co_spawn(io.executor(0), broker->connectRouter("peer", "10.0.0.9:1884"),
                              asio::use_future);
  ASSERT_TRUE(pollUntil([&] { return dialCount() == 1; }));
  // A second dial of the same address, under any identifier, ends at once.
  run(broker->connectRouter("again", "10.0.0.9:1884"));
  EXPECT_EQ(dialCount(), 1U);
  dialGate->Ring();
  first.get();
  EXPECT_EQ(broker->remotes.Size(), 1U);
  // Once the link is up, the node list sees it: the new identifier goes to it.
  EXPECT_TRUE(broker->CheckRemoteExist("again", "10.0.0.9:1884"));
  EXPECT_EQ(broker->remotes.Snapshot().front()->route->remoteID(), "again");
  EXPECT_FALSE(broker->CheckRemoteExist("peer", "10.0.0.9:1885"));
  // The address is free again for a later dial.
  run(broker->connectRouter("again", "10.0.0.9:1884"));
  EXPECT_EQ(dialCount(), 2U);
}

}  // namespace
}  // namespace zubrik::broker
