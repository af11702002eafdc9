#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker.h"
#include "broker/subscribe.h"
#include "platform/mqtt/codec.h"
#include "tests/unit/broker/log_capture.h"
#include "tests/unit/broker/wire.h"
#include "tests/unit/fake_stream.h"

namespace zubrik::broker {
namespace {

using namespace std::chrono_literals;

// A clean-session CONNECT, with a will when `willTopic` is given.
std::string connectWire(std::string id, std::string willTopic = {}, bool cleanSession = true) {
  mqtt::ConnectPacket connect;
  connect.protocolName = "MQTT";
  connect.protocolVersion = 4;
  connect.cleanSession = cleanSession;
  connect.clientIdentifier = std::move(id);
  if (!willTopic.empty()) {
    connect.willFlag = true;
    connect.willTopic = std::move(willTopic);
    connect.willMessage = "gone";
  }
  return wire(connect);
}

// Polls `done` until it holds or ten seconds have passed; its last answer.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// A broker with its pool and stores, on io threads of its own.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : io(2) {
    Config config;
    config.Worker = 4;
    Result<BrokerPtr> made = NewBroker(config, io);
    EXPECT_FALSE(made.error) << made.error.text();
    broker = std::move(made.value);
    io.Run();
  }
  ~ClientTest() override {
    io.Stop();
    io.Join();
  }

  std::shared_ptr<FakeStream> stream(std::deque<std::string> chunks = {}) {
    return std::make_shared<FakeStream>(io.executor(0), std::move(chunks));
  }

  ClientPtr newClient(std::shared_ptr<FakeStream> conn, std::string id,
                      std::uint16_t keepalive = 0) {
    auto c = std::make_shared<client>(ConnKind::CLIENT, broker.get(), std::move(conn));
    c->info.clientID = std::move(id);
    c->info.keepalive = keepalive;
    c->init();
    return c;
  }

  // Runs `task` on the first io thread and waits for it.
  void run(asio::awaitable<void> task) {
    asio::co_spawn(io.executor(0), std::move(task), asio::use_future).get();
  }

  // `c` subscribes to `filter` at `qos`, with one SUBSCRIBE of its own.
  void subscribe(const ClientPtr& c, std::uint16_t messageID, std::string filter,
                 std::uint8_t qos) {
    auto packet = std::make_shared<mqtt::SubscribePacket>();
    packet->messageID = messageID;
    packet->topics = {std::move(filter)};
    packet->qoss = {qos};
    run(c->ProcessSubscribe(std::move(packet)));
  }

  // Admits `conn` as an MQTT client on a task of its own on the first io thread.
  std::future<void> admit(std::shared_ptr<FakeStream> conn) {
    return asio::co_spawn(io.executor(0),
                          broker->handleConnection(ConnKind::CLIENT, std::move(conn)),
                          asio::use_future);
  }

  net::IoThreads io;
  BrokerPtr broker;
};

TEST_F(ClientTest, InitTakesTheHostPartOfEachAddress) {
  ClientPtr c = newClient(stream(), "addr");
  EXPECT_EQ(c->info.localIP, "10.1.2.3");
  EXPECT_EQ(c->info.remoteIP, "10.9.8.7");
  EXPECT_EQ(c->status.load(), ConnStatus::Connected);
}

TEST_F(ClientTest, ReadLoopHandsPacketsToTheWorkerAndClosesOnTheEndOfTheStream) {
  auto conn = stream({wire(mqtt::PingreqPacket{}) + wire(mqtt::PingreqPacket{})});
  ClientPtr c = newClient(conn, "reader", 10);
  broker->clients.Store("reader", c);
  run(client::readLoop(c));
  // The read-error notice reaches the worker after both PINGREQs; wait for
  // the worker to have closed the client: its stream closed, out of the
  // registry.
  ASSERT_TRUE(
      eventually([&] { return conn->closes() > 0 && broker->clients.Load("reader") == nullptr; }));

  EXPECT_TRUE(c->disconnected());
  EXPECT_EQ(conn->bytes(), wire(mqtt::PingrespPacket{}) + wire(mqtt::PingrespPacket{}));
  EXPECT_EQ(conn->closes(), 1);
  EXPECT_EQ(broker->clients.Load("reader"), nullptr);
  // One deadline per packet awaited, one and a half keep-alive ahead.
  const std::vector<net::Clock::duration> deadlines = conn->deadlines();
  ASSERT_EQ(deadlines.size(), 3u);
  for (auto ahead : deadlines) {
    EXPECT_GT(ahead, 14s);
    EXPECT_LE(ahead, 15s);
  }
}

TEST_F(ClientTest, KeepAliveZeroSetsNoDeadline) {
  auto conn = stream({wire(mqtt::PingreqPacket{})});
  ClientPtr c = newClient(conn, "forever", 0);
  run(client::readLoop(c));
  EXPECT_TRUE(conn->deadlines().empty());
}

TEST_F(ClientTest, CloseRunsOnceHoweverManyTasksRaceToIt) {
  auto conn = stream();
  ClientPtr c = newClient(conn, "racer");
  broker->clients.Store("racer", c);
  std::vector<std::future<void>> closers;
  for (int i = 0; i < 16; ++i) {
    closers.push_back(asio::co_spawn(io.executor(i), c->Close(), asio::use_future));
  }
  for (auto& f : closers) f.get();
  EXPECT_EQ(conn->closes(), 1);
  EXPECT_TRUE(c->ctx.cancelled());
  EXPECT_EQ(broker->clients.Load("racer"), nullptr);
}

TEST_F(ClientTest, ClosingAReplacedClientLeavesTheNewerEntry) {
  ClientPtr older = newClient(stream(), "same");
  ClientPtr newer = newClient(stream(), "same");
  broker->clients.Store("same", older);
  broker->clients.Store("same", newer);
  run(older->Close());
  EXPECT_EQ(broker->clients.Load("same"), newer);
}

TEST_F(ClientTest, WritesToClosedOrConnectionlessClients) {
  auto conn = stream();
  ClientPtr c = newClient(conn, "writer");
  const mqtt::PingrespPacket resp;
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await c->WriterPacket(&resp));
    EXPECT_FALSE(co_await c->WriterPacket(static_cast<const mqtt::ControlPacket*>(nullptr)));
    co_await c->Close();
    EXPECT_FALSE(co_await c->WriterPacket(&resp));  // closed: success, nothing written
  }());
  EXPECT_EQ(conn->bytes(), wire(resp));

  // A record without a connection is never initialised: init reads the
  // connection's addresses.
  auto lost = std::make_shared<client>(ConnKind::CLIENT, broker.get(), nullptr);
  run([&]() -> asio::awaitable<void> {
    const Error err = co_await lost->WriterPacket(&resp);
    EXPECT_EQ(err.text(), "connect lost ....");
  }());
  EXPECT_TRUE(lost->disconnected());
}

TEST_F(ClientTest, AWriteThatTimesOutClosesTheClientOnce) {
  auto conn = stream();
  conn->FailWrites(asio::error::timed_out);
  ClientPtr c = newClient(conn, "slow");
  const mqtt::PingrespPacket resp;
  std::atomic<int> failures{0};
  // Named: a coroutine lambda's captures live in the lambda object.
  auto writer = [&]() -> asio::awaitable<void> {
    if (co_await c->WriterPacket(&resp)) failures.fetch_add(1);
  };
  std::vector<std::future<void>> writers;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(asio::co_spawn(io.executor(i), writer(), asio::use_future));
  }
  for (auto& f : writers) f.get();
  // The first writer gets the time-out; writers behind the close find the
  // client closed and write nothing.
  EXPECT_GE(failures.load(), 1);
  EXPECT_TRUE(c->disconnected());
  EXPECT_EQ(conn->closes(), 1);
}

// The stream reports a failed write side that nobody waited for: a queue
// without progress or past its limit closes the client from its own
// connection's side, a transport error is left to the read loop.
TEST_F(ClientTest, AWriteFailureWithNobodyWaitingClosesOnlyAStalledClient) {
  struct Case {
    net::ErrorCode error;
    bool closes;
  };
  const Case cases[] = {
      {asio::error::timed_out, true},
      {asio::error::no_buffer_space, true},
      {asio::error::connection_reset, false},
  };
  for (const Case& tc : cases) {
    auto conn = stream();
    ClientPtr c = newClient(conn, "stalled");
    broker->clients.Store("stalled", c);
    const auto listener = conn->TakeWriteFailureListener().lock();
    ASSERT_TRUE(listener);
    listener->WriteFailed(tc.error);
    if (tc.closes) {
      const bool closed = eventually(
          [&] { return conn->closes() > 0 && broker->clients.Load("stalled") == nullptr; });
      EXPECT_TRUE(closed) << tc.error.message();
    }
    EXPECT_EQ(c->disconnected(), tc.closes) << tc.error.message();
    EXPECT_EQ(conn->closes(), tc.closes ? 1 : 0) << tc.error.message();
    EXPECT_EQ(broker->clients.Load("stalled") == nullptr, tc.closes) << tc.error.message();
    run(c->Close());
  }
}

// A copy for another connection is handed over without waiting; a refused
// copy is an error, and once the client is closed a copy is dropped as a
// success.
TEST_F(ClientTest, QueuedCopiesGoToTheStreamWithoutWaiting) {
  auto conn = stream();
  ClientPtr c = newClient(conn, "copies");
  const auto copy = std::make_shared<const std::string>(wire(mqtt::PingrespPacket{}));
  EXPECT_FALSE(c->QueuePacket(copy));
  conn->FailWrites(asio::error::no_buffer_space);
  EXPECT_EQ(c->QueuePacket(copy).code(), net::ErrorCode(asio::error::no_buffer_space));
  run(c->Close());
  EXPECT_FALSE(c->QueuePacket(copy));
  EXPECT_EQ(conn->bytes(), *copy);
}

// A handler that throws on the worker is logged and closes its client,
// which publishes its will like any connection that ends unannounced.
TEST_F(ClientTest, AFailingHandlerClosesItsClient) {
  auto conn = stream();
  conn->onWrite = [] { throw std::bad_alloc(); };
  ClientPtr c = newClient(conn, "thrower");
  broker->clients.Store("thrower", c);
  auto will = std::make_shared<mqtt::PublishPacket>();
  will->topicName = "will/thrower";
  c->info.willMsg.store(will);
  run(ProcessMessage(Message{c, std::make_shared<mqtt::PingreqPacket>()}));
  EXPECT_TRUE(c->disconnected());
  EXPECT_EQ(conn->closes(), 1);
  EXPECT_EQ(c->info.willMsg.load(), nullptr);
  EXPECT_EQ(broker->clients.Load("thrower"), nullptr);
}

TEST_F(ClientTest, ADisconnectFromThePeerDiscardsTheWillAndCloses) {
  ClientPtr c = newClient(stream(), "leaver");
  auto will = std::make_shared<mqtt::PublishPacket>();
  will->topicName = "will/leaver";
  c->info.willMsg.store(will);
  run(ProcessMessage(Message{c, std::make_shared<mqtt::DisconnectPacket>()}));
  EXPECT_TRUE(c->disconnected());
  EXPECT_EQ(c->info.willMsg.load(), nullptr);
}

// The SUBACK comes first, then each granted filter's retained messages in
// the order of the filters; a long SUBSCRIBE lets the other tasks of its io
// thread run before it is done.
TEST_F(ClientTest, ASubscribeReplaysFilterByFilterAndSharesItsThread) {
  for (const char* topic : {"r/1", "r/2"}) {
    auto retained = std::make_shared<mqtt::PublishPacket>();
    retained->topicName = topic;
    retained->payload = "kept";
    retained->header.retain = true;
    ASSERT_FALSE(broker->topicsMgr->Retain(retained));
  }
  auto conn = stream();
  ClientPtr c = newClient(conn, "replay");
  auto packet = std::make_shared<mqtt::SubscribePacket>();
  packet->messageID = 9;
  packet->topics = {"r/2", "nothing", "r/1", "r/+"};
  constexpr std::size_t kMany = 10000;  // far more than one turn of the thread
  for (std::size_t i = 0; i < kMany; ++i) packet->topics.push_back("f/" + std::to_string(i));
  packet->qoss.assign(packet->topics.size(), 0);

  bool otherRan = false;
  bool otherRanBeforeSuback = false;
  int writes = 0;
  conn->onWrite = [&] {
    if (++writes == 1) otherRanBeforeSuback = otherRan;
  };
  run([&]() -> asio::awaitable<void> {
    asio::post(io.executor(0), [&] { otherRan = true; });
    co_await c->ProcessSubscribe(packet);
  }());
  EXPECT_TRUE(otherRanBeforeSuback);

  std::vector<std::string> topics;
  for (const mqtt::PacketPtr& packet : conn->packets()) {
    if (packet->type() == mqtt::PacketType::SUBACK) {
      topics.emplace_back("SUBACK");
    } else {
      ASSERT_EQ(packet->type(), mqtt::PacketType::PUBLISH);
      topics.push_back(static_cast<const mqtt::PublishPacket&>(*packet).topicName);
    }
  }
  ASSERT_EQ(topics.size(), 5u);
  EXPECT_EQ(topics[0], "SUBACK");
  EXPECT_EQ(topics[1], "r/2");
  EXPECT_EQ(topics[2], "r/1");
  EXPECT_EQ(std::multiset<std::string>(topics.begin() + 3, topics.end()),
            (std::multiset<std::string>{"r/1", "r/2"}));
  run(c->Close());
}

TEST_F(ClientTest, AFailedSubackEndsTheHandlingAndKeepsTheSubscriptions) {
  auto retained = std::make_shared<mqtt::PublishPacket>();
  retained->topicName = "r/t";
  retained->payload = "kept";
  retained->header.retain = true;
  ASSERT_FALSE(broker->topicsMgr->Retain(retained));

  auto conn = stream();
  conn->FailWrites(asio::error::broken_pipe);
  ClientPtr c = newClient(conn, "unlucky");
  subscribe(c, 3, "r/t", 1);

  EXPECT_EQ(conn->writeAttempts(), 1);  // the SUBACK only: no retained message follows
  EXPECT_FALSE(c->disconnected());
  ASSERT_TRUE(c->subMap);
  ASSERT_EQ(c->subMap->count("r/t"), 1U);
  std::vector<topics::Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  ASSERT_FALSE(broker->topicsMgr->Subscribers("r/t", 0, subs, qoss));
  ASSERT_EQ(subs.size(), 1U);
  EXPECT_EQ(asSubscription(subs[0])->client, c);
  run(c->Close());
}

// The connection answered first is filed first, however long its CONNACK
// takes to leave: a later one with the same identifier waits for it and then
// closes it, never the other way round.
TEST_F(ClientTest, AdmissionFilesTheConnectionsOfOneIdentifierInTheOrderAnswered) {
  auto older = stream({connectWire("twin")});
  auto newer = stream({connectWire("twin")});
  older->stayOpen = true;
  newer->stayOpen = true;
  older->writeGate = std::make_shared<Gate>(io.executor(0));
  std::future<void> first = admit(older);
  ASSERT_TRUE(eventually([&] { return older->writeGate->waiting.load() == 1; }));

  std::future<void> second = admit(newer);
  // The newer admission has read its CONNECT; once the shared io thread has
  // run this post it has gone as far as it can without the older one.
  ASSERT_TRUE(eventually([&] { return !newer->reads().empty(); }));
  asio::post(io.executor(0), asio::use_future).get();
  older->writeGate->Open();
  first.get();
  second.get();

  ClientPtr filed = broker->clients.Load("twin");
  ASSERT_NE(filed, nullptr);
  EXPECT_EQ(filed->conn, newer);
  EXPECT_EQ(older->closes(), 1);
  EXPECT_EQ(newer->closes(), 0);
  const std::string connack = wire(mqtt::ConnackPacket{});
  EXPECT_EQ(older->bytes(), connack);
  EXPECT_EQ(newer->bytes(), connack);

  run(filed->Close());
  filed.reset();
  // The read loops have ended and their notices been handled: the broker
  // holds neither connection any more.
  EXPECT_TRUE(eventually([&] { return older.use_count() == 1 && newer.use_count() == 1; }));
}

// The client identifier is stored once: the connection's record, its
// registry entry and its session record share one text, also when a later
// connection resumes the session.
TEST_F(ClientTest, AdmissionSharesTheIdentifierWithTheSessionStore) {
  const std::string id = "an-identifier-longer-than-a-short-string";
  std::vector<ClientPtr> filed;
  for (int i = 0; i < 2; ++i) {
    auto conn = stream({connectWire(id, {}, false)});
    conn->stayOpen = true;
    admit(conn).get();
    filed.push_back(broker->clients.Load(id));
    ASSERT_NE(filed.back(), nullptr);
    ASSERT_NE(filed.back()->session, nullptr);
    EXPECT_TRUE(filed.back()->info.clientID.SameAs(filed.back()->session->ID()));
  }
  EXPECT_EQ(filed[1]->session, filed[0]->session);  // resumed
  EXPECT_TRUE(filed[1]->info.clientID.SameAs(filed[0]->info.clientID));
  run(filed[1]->Close());
  // Nothing of either connection may still be on its way (a hand-off to the
  // worker, the takeover's close) when the io threads go.
  EXPECT_TRUE(eventually([&] { return filed[0].use_count() == 1 && filed[1].use_count() == 1; }));
}

// A read loop that throws ends at its task's boundary, which logs the
// failure and closes the client like a connection lost: out of the registry,
// its stream closed, its will published.
TEST_F(ClientTest, AReadLoopThatThrowsClosesItsClient) {
  auto watcherConn = stream();
  ClientPtr watcher = newClient(watcherConn, "watcher");
  subscribe(watcher, 1, "will/thrower", 0);

  auto conn = stream({connectWire("thrower", "will/thrower")});
  conn->throwOnTryRead = true;
  const LogCapture records;
  run(broker->handleConnection(ConnKind::CLIENT, conn));

  // The will is the last step of the close.
  ASSERT_TRUE(eventually([&] { return watcherConn->bytes().find("gone") != std::string::npos; }));
  EXPECT_EQ(conn->closes(), 1);
  EXPECT_EQ(broker->clients.Load("thrower"), nullptr);
  EXPECT_EQ(records.Count("task failed: "), 1U);
  run(watcher->Close());
}

}  // namespace
}  // namespace zubrik::broker
