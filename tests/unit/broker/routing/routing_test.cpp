// Routing decisions that need connections of every kind: which subscriptions
// receive a copy, and which copies share their bytes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "platform/mqtt/codec.h"

namespace zubrik::broker {
namespace {

// A connection that only records the packets written to it, each as the very
// buffer that the broker handed over.
class RecordingStream final : public net::Stream {
 public:
  explicit RecordingStream(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::any_io_executor executor() const override { return executor_; }
  asio::awaitable<net::ReadResult> ReadSome(std::span<char>) override {
    co_return net::ReadResult{asio::error::eof, 0};
  }
  net::ErrorCode SetReadDeadline(net::Clock::time_point) override { return {}; }
  void ClearReadDeadline() override {}
  asio::awaitable<net::ErrorCode> Write(net::Bytes packet) override {
    std::lock_guard lock(mu_);
    written_.push_back(std::move(packet));
    co_return net::ErrorCode{};
  }
  void Close() override {}
  const std::string& LocalAddr() const override { return addr_; }
  const std::string& RemoteAddr() const override { return addr_; }
  net::ErrorCode MoveTo(const asio::any_io_executor&) override { return {}; }

  std::vector<net::Bytes> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  // The PUBLISH packets written so far, decoded.
  std::vector<mqtt::PublishPacket> publishes() {
    std::vector<mqtt::PublishPacket> out;
    for (const net::Bytes& bytes : written()) {
      const mqtt::ParseResult parsed = mqtt::Parse(*bytes);
      if (parsed.packet && parsed.packet->type() == mqtt::PacketType::PUBLISH) {
        out.push_back(static_cast<const mqtt::PublishPacket&>(*parsed.packet));
      }
    }
    return out;
  }

 private:
  asio::any_io_executor executor_;
  std::mutex mu_;
  std::vector<net::Bytes> written_;
  std::string addr_ = "127.0.0.1:1883";
};

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() : io(1) {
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
    std::shared_ptr<RecordingStream> stream;
  };

  Conn connect(int typ, std::string id, std::string username = {}) {
    auto stream = std::make_shared<RecordingStream>(io.executor(0));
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
    int publisher;
    bool toLinks;
  };
  for (const Case& c : {Case{CLIENT, true}, Case{ROUTER, false}, Case{REMOTE, false},
                        Case{CLUSTER, false}}) {
    const std::string topic = "t/" + std::to_string(c.publisher);
    const Conn mqttClient = connect(CLIENT, "c" + topic);
    const Conn fromNode = connect(ROUTER, "r" + topic);
    const Conn toNode = connect(REMOTE, "d" + topic);
    for (const Conn* s : {&mqttClient, &fromNode, &toNode}) subscribe(*s, topic);

    publish(connect(c.publisher, "p" + topic), topic, "m");
    EXPECT_EQ(mqttClient.stream->publishes().size(), 1U) << c.publisher;
    EXPECT_EQ(fromNode.stream->publishes().size(), c.toLinks ? 1U : 0U) << c.publisher;
    EXPECT_EQ(toNode.stream->publishes().size(), c.toLinks ? 1U : 0U) << c.publisher;
  }
}

TEST_F(RoutingTest, OrdinarySubscribersShareOneBufferRootOnesGetTheirOwn) {
  const Conn a = connect(CLIENT, "a");
  const Conn b = connect(CLIENT, "b");
  const Conn root1 = connect(CLIENT, "root1", "root");
  const Conn root2 = connect(CLIENT, "root2", "root");
  for (const Conn* s : {&a, &b, &root1, &root2}) subscribe(*s, "s/t");

  publish(connect(CLIENT, "pub"), "s/t", R"({"payload":"x"})");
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
    members.push_back(connect(CLIENT, "m" + std::to_string(members.size())));
    subscribe(members.back(), filter);
  }
  const Conn plain = connect(CLIENT, "plain");
  subscribe(plain, "+/q/t");
  const Conn pub = connect(CLIENT, "pub");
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
    const Conn sub = connect(CLIENT, "leaving");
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
  const Conn pub = connect(CLIENT, "still");
  publish(pub, "$queue/l/t", "after");
  EXPECT_TRUE(pub.stream->publishes().empty());
}

}  // namespace
}  // namespace zubrik::broker
