// Routing decisions that need connections of every kind: which subscriptions
// receive a copy, and which copies share their bytes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "platform/mqtt/codec.h"
#include "tests/unit/broker/log_capture.h"
#include "tests/unit/fake_stream.h"

namespace zubrik::broker {
namespace {

// The io threads of the tests' broker; every connection lives on one of them.
constexpr std::size_t kThreads = 4;

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() : io(kThreads) {
    Config config;
    config.Worker = 1;
    Result<BrokerPtr> made = NewBroker(config, io);
    EXPECT_FALSE(made.error) << made.error.text();
    broker = std::move(made.value);
    io.Run();
  }
  ~RoutingTest() override {
    // Closing takes the subscriptions out of the store, which lets go of
    // their connections.
    for (const ClientPtr& c : clients) run(c->Close());
    io.Stop();
    io.Join();
  }

  struct Conn {
    ClientPtr client;
    std::shared_ptr<FakeStream> stream;
  };

  // The connection lives on io thread `thread`; the broker's worker and the
  // publishing tasks run on thread 0.
  Conn connect(ConnKind typ, std::string id, std::string username = {}, std::size_t thread = 0) {
    auto stream = std::make_shared<FakeStream>(io.executor(thread));
    auto c = std::make_shared<client>(typ, broker.get(), stream);
    c->info.clientID = std::move(id);
    c->info.username = std::move(username);
    c->init();
    clients.push_back(c);
    return {c, stream};
  }

  void subscribe(const Conn& c, std::string filter) {
    auto packet = std::make_shared<mqtt::SubscribePacket>();
    packet->messageID = 1;
    packet->topics = {std::move(filter)};
    packet->qoss = {0};
    run(c.client->ProcessSubscribe(std::move(packet)));
  }

  void publish(const Conn& from, std::string topic, std::string payload) {
    auto packet = std::make_shared<mqtt::PublishPacket>();
    packet->topicName = std::move(topic);
    packet->payload = std::move(payload);
    run(from.client->ProcessPublish(std::move(packet)));
  }

  void run(asio::awaitable<void> task) {
    asio::co_spawn(io.executor(0), std::move(task), asio::use_future).get();
  }

  net::IoThreads io;
  BrokerPtr broker;
  std::vector<ClientPtr> clients;
};

TEST_F(RoutingTest, MessagesFromOtherNodesNeverGoToNodeLinks) {
  struct Case {
    ConnKind publisher;
    bool toLinks;
  };
  for (const Case& c : {Case{ConnKind::CLIENT, true}, Case{ConnKind::ROUTER, false},
                        Case{ConnKind::REMOTE, false}, Case{ConnKind::CLUSTER, false}}) {
    const std::string topic = "t/" + std::to_string(static_cast<int>(c.publisher));
    const Conn mqttClient = connect(ConnKind::CLIENT, "c" + topic);
    const Conn fromNode = connect(ConnKind::ROUTER, "r" + topic);
    const Conn toNode = connect(ConnKind::REMOTE, "d" + topic);
    for (const Conn* s : {&mqttClient, &fromNode, &toNode}) subscribe(*s, topic);

    publish(connect(c.publisher, "p" + topic), topic, "m");
    EXPECT_EQ(mqttClient.stream->publishes().size(), 1U) << topic;
    EXPECT_EQ(fromNode.stream->publishes().size(), c.toLinks ? 1U : 0U) << topic;
    EXPECT_EQ(toNode.stream->publishes().size(), c.toLinks ? 1U : 0U) << topic;
  }
}

TEST_F(RoutingTest, OrdinarySubscribersShareOneBufferRootOnesGetTheirOwn) {
  const Conn a = connect(ConnKind::CLIENT, "a");
  const Conn b = connect(ConnKind::CLIENT, "b");
  const Conn root1 = connect(ConnKind::CLIENT, "root1", "root");
  const Conn root2 = connect(ConnKind::CLIENT, "root2", "root");
  for (const Conn* s : {&a, &b, &root1, &root2}) subscribe(*s, "s/t");

  publish(connect(ConnKind::CLIENT, "pub"), "s/t", R"({"payload":"x"})");
  // Each stream holds its SUBACK and then the copy.
  ASSERT_EQ(a.stream->written().size(), 2U);
  ASSERT_EQ(b.stream->written().size(), 2U);
  EXPECT_EQ(a.stream->written()[1], b.stream->written()[1]);  // the same buffer
  EXPECT_EQ(a.stream->publishes()[0].payload, "x");
  ASSERT_EQ(root1.stream->written().size(), 2U);
  ASSERT_EQ(root2.stream->written().size(), 2U);
  EXPECT_NE(*root1.stream->written()[1], *root2.stream->written()[1]);  // fresh identifiers
  EXPECT_EQ(root1.stream->publishes()[0].payload.rfind(R"({"message_id":")", 0), 0U);
}

TEST_F(RoutingTest, OneSharedSubscriptionPerMessageWhateverItsFilter) {
  constexpr int kMessages = 30;
  std::vector<Conn> members;
  for (const char* filter : {"$queue/q/t", "$queue/q/t", "$queue/q/+", "$queue/#"}) {
    members.push_back(connect(ConnKind::CLIENT, "m" + std::to_string(members.size())));
    subscribe(members.back(), filter);
  }
  const Conn plain = connect(ConnKind::CLIENT, "plain");
  subscribe(plain, "+/q/t");
  const Conn pub = connect(ConnKind::CLIENT, "pub");
  for (int i = 0; i < kMessages; ++i) publish(pub, "$queue/q/t", std::to_string(i));

  std::multiset<std::string> delivered;
  for (const Conn& m : members) {
    for (const mqtt::PublishPacket& p : m.stream->publishes()) delivered.insert(p.payload);
  }
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(delivered.count(std::to_string(i)), 1U);
  EXPECT_EQ(plain.stream->publishes().size(), static_cast<std::size_t>(kMessages));
}

TEST_F(RoutingTest, AClosedSubscriberIsReleased) {
  std::weak_ptr<client> gone;
  {
    const Conn sub = connect(ConnKind::CLIENT, "leaving");
    subscribe(sub, "+/l/t");
    subscribe(sub, "+/l/t");  // the held record is reused
    subscribe(sub, "$queue/l/t");
    publish(sub, "$queue/l/t", "own");  // its own message passes through its scratch list
    ASSERT_EQ(sub.stream->publishes().size(), 2U);
    gone = sub.client;
    run(sub.client->Close());
    clients.clear();
  }
  // Neither the topic store nor the subscriptions keep the connection.
  EXPECT_TRUE(gone.expired());
  const Conn pub = connect(ConnKind::CLIENT, "still");
  publish(pub, "$queue/l/t", "after");
  EXPECT_TRUE(pub.stream->publishes().empty());
}

// Enough subscribers on connections of every io thread that their copies are
// written on those threads: each still gets every message once and in order,
// ordinary ones share one buffer, "root" ones get their own envelope, and one
// shared subscription gets each message.
TEST_F(RoutingTest, ManySubscribersAcrossThreadsGetEveryMessageOnceInOrder) {
  constexpr int kPlain = 40;
  constexpr int kShared = 3;
  constexpr int kMessages = 20;
  std::vector<Conn> plain;
  for (int i = 0; i < kPlain; ++i) {
    const bool root = i % 10 == 3;
    plain.push_back(
        connect(ConnKind::CLIENT, "p" + std::to_string(i), root ? "root" : "", i % kThreads));
    subscribe(plain.back(), "+/f/t");
  }
  std::vector<Conn> shared;
  for (int i = 0; i < kShared; ++i) {
    shared.push_back(connect(ConnKind::CLIENT, "q" + std::to_string(i), {}, (i + 1) % kThreads));
    subscribe(shared.back(), "$queue/f/t");
  }
  const Conn pub = connect(ConnKind::CLIENT, "fpub");
  for (int m = 0; m < kMessages; ++m) publish(pub, "$queue/f/t", std::to_string(m));

  std::vector<net::Bytes> ordinary;  // the copies of the first ordinary subscriber
  for (const Conn& c : plain) {
    const std::string id = c.client->info.clientID.str();
    const bool root = c.client->info.username == "root";
    const std::vector<mqtt::PublishPacket> got = c.stream->publishes();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages)) << id;
    for (int m = 0; m < kMessages; ++m) {
      const std::string text = std::to_string(m);
      if (root) {
        EXPECT_TRUE(got[m].payload.ends_with(R"(,"payload":")" + text + R"("})")) << id << " " << m;
      } else {
        EXPECT_EQ(got[m].payload, text) << id;
      }
    }
    const std::vector<net::Bytes> written = c.stream->written();
    const std::vector<net::Bytes> copies(written.begin() + 1, written.end());  // after the SUBACK
    if (root) {
      EXPECT_NE(*copies[0], *copies[1]) << id;  // a fresh identifier per copy
    } else if (ordinary.empty()) {
      ordinary = copies;
    } else {
      EXPECT_EQ(copies, ordinary) << id;  // the very same buffers
    }
  }
  std::multiset<std::string> picked;
  for (const Conn& c : shared) {
    for (const mqtt::PublishPacket& p : c.stream->publishes()) picked.insert(p.payload);
  }
  for (int m = 0; m < kMessages; ++m) EXPECT_EQ(picked.count(std::to_string(m)), 1U) << m;
  EXPECT_EQ(picked.size(), static_cast<std::size_t>(kMessages));
}

// Subscribers whose writes fail, one on the publisher's io thread and one on
// another, among many: each of their copies is logged, they stay open, and
// the others receive every message all the same.
TEST_F(RoutingTest, FailingSubscribersAmongManyAreLoggedAndTheOthersServed) {
  constexpr std::size_t kSubscribers = 24;
  constexpr std::size_t kMessages = 5;
  constexpr std::size_t kFailing[] = {12, 13};  // on threads 0 and 1
  std::vector<Conn> subs;
  for (std::size_t i = 0; i < kSubscribers; ++i) {
    subs.push_back(connect(ConnKind::CLIENT, "e" + std::to_string(i), {}, i % kThreads));
    subscribe(subs.back(), "e/t");
  }
  for (const std::size_t i : kFailing) subs[i].stream->FailWrites(asio::error::connection_reset);
  const LogCapture records;
  const Conn pub = connect(ConnKind::CLIENT, "epub");
  for (std::size_t m = 0; m < kMessages; ++m) publish(pub, "e/t", "x");

  EXPECT_EQ(records.Count("process message for psub error,  "), kMessages * std::size(kFailing));
  for (std::size_t i = 0; i < kSubscribers; ++i) {
    const bool fails = i == kFailing[0] || i == kFailing[1];
    EXPECT_EQ(subs[i].stream->publishes().size(), fails ? 0U : kMessages) << i;
    EXPECT_FALSE(subs[i].client->disconnected()) << i;
  }
}

// A copy that throws on the routing task's own thread fails the delivery,
// but only once the other threads have handed over theirs: until then they
// use the message's bytes and the delivery's lists.
TEST_F(RoutingTest, AThrowingCopyOnTheRoutingThreadWaitsForTheOtherThreads) {
  constexpr std::size_t kSubscribers = 40;  // enough to spread
  std::vector<Conn> subs;
  for (std::size_t i = 0; i < kSubscribers; ++i) {
    subs.push_back(connect(ConnKind::CLIENT, "h" + std::to_string(i), {}, i % kThreads));
    subscribe(subs.back(), "h/t");
  }
  std::atomic<bool> thrown{false};
  std::atomic<bool> routed{false};
  std::promise<bool> routedFirst;
  const std::shared_future<bool> verdict = routedFirst.get_future().share();
  // The first copy on thread 0, where the publisher routes.
  subs[0].stream->onWrite = [&] {
    thrown = true;
    throw std::bad_alloc();
  };
  // Thread 1's batch, still in hand, looks from thread 0 once the routing
  // task has stopped there after the throw: has that task finished without it?
  subs[1].stream->onWrite = [&] {
    while (!thrown) std::this_thread::yield();
    asio::post(io.executor(0), [&] { routedFirst.set_value(routed); });
    verdict.wait();
  };
  const Conn pub = connect(ConnKind::CLIENT, "hpub");
  auto packet = std::make_shared<mqtt::PublishPacket>();
  packet->topicName = "h/t";
  packet->payload = "x";
  bool failed = false;
  run([&]() -> asio::awaitable<void> {
    try {
      co_await pub.client->ProcessPublish(packet);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    routed = true;
  }());

  EXPECT_TRUE(failed);
  EXPECT_FALSE(verdict.get());
  for (std::size_t i = 1; i < kSubscribers; ++i) {
    if (i % kThreads == 0) continue;  // behind the throw on thread 0
    EXPECT_EQ(subs[i].stream->publishes().size(), 1U) << i;
  }
}

// The buffers of the PUBLISH packets written to `stream`, as handed over.
std::vector<net::Bytes> publishBuffers(const FakeStream& stream) {
  std::vector<net::Bytes> out;
  for (const net::Bytes& bytes : stream.written()) {
    const mqtt::ParseResult parsed = mqtt::Parse(*bytes);
    if (parsed.packet && parsed.packet->type() == mqtt::PacketType::PUBLISH) out.push_back(bytes);
  }
  return out;
}

// A message that the broker publishes itself goes, as the very same bytes,
// to every subscription that matches: each shared one, node links, "root"
// without an envelope, a connection once per matching filter. Its payload
// is not unwrapped, its RETAIN flag stays and it leaves as QoS 0. A refused
// copy is logged and the others go out all the same. Alone, and among
// enough subscribers on every io thread that the copies are spread.
TEST_F(RoutingTest, BrokerMadePublishesReachEveryMatchAsTheSameBytes) {
  constexpr std::size_t kFailingThread = 1;
  for (const std::size_t crowd : {std::size_t{0}, std::size_t{40}}) {
    const std::string topic = "$queue/n/" + std::to_string(crowd);
    const std::string plain = "+/n/" + std::to_string(crowd);
    struct Expected {
      Conn conn;
      std::size_t copies;
    };
    std::vector<Expected> expected;
    const auto add = [&](ConnKind typ, const std::string& id, const std::string& username,
                         const std::vector<std::string>& filters, std::size_t thread = 0) {
      const Conn c = connect(typ, id + topic, username, thread);
      for (const std::string& filter : filters) subscribe(c, filter);
      expected.push_back({c, filters.size()});
      return c;
    };
    add(ConnKind::CLIENT, "plain", {}, {plain});
    add(ConnKind::CLIENT, "root", "root", {plain});
    add(ConnKind::CLIENT, "twice", {}, {plain, "+/n/+"});
    add(ConnKind::CLIENT, "shared1", {}, {topic});
    add(ConnKind::CLIENT, "shared2", {}, {"$queue/n/+"});
    add(ConnKind::ROUTER, "from-node", {}, {plain});
    add(ConnKind::REMOTE, "to-node", {}, {plain});
    for (std::size_t i = 0; i < crowd; ++i) {
      add(ConnKind::CLIENT, "crowd" + std::to_string(i), {}, {plain}, i % kThreads);
    }
    const Conn failing = add(ConnKind::CLIENT, "failing", {}, {plain}, kFailingThread);
    failing.stream->FailWrites(asio::error::connection_reset);

    const LogCapture records;
    mqtt::PublishPacket will;
    will.topicName = topic;
    will.payload = R"({"payload":"x"})";
    will.header.qos = topics::QosAtLeastOnce;
    will.header.retain = true;
    run(broker->PublishMessage(will));

    EXPECT_EQ(records.Count("write message error,  "), 1U) << crowd;
    net::Bytes first;
    for (const Expected& e : expected) {
      const text::SharedText& id = e.conn.client->info.clientID;
      const std::vector<net::Bytes> got = publishBuffers(*e.conn.stream);
      if (e.conn.client == failing.client) {
        EXPECT_TRUE(got.empty()) << id;
        continue;
      }
      ASSERT_EQ(got.size(), e.copies) << id;
      if (!first) first = got[0];
      for (const net::Bytes& copy : got) EXPECT_EQ(copy, first) << id;  // the very same buffer
    }
    ASSERT_TRUE(first);
    const mqtt::ParseResult parsed = mqtt::Parse(*first);
    const auto* copy = static_cast<const mqtt::PublishPacket*>(parsed.packet.get());
    EXPECT_EQ(copy->topicName, topic);
    EXPECT_EQ(copy->payload, will.payload);
    EXPECT_EQ(copy->header.qos, topics::QosAtMostOnce);
    EXPECT_TRUE(copy->header.retain);
    EXPECT_FALSE(copy->header.dup);
  }
}

}  // namespace
}  // namespace zubrik::broker
