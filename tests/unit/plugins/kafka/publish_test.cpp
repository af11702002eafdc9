#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "plugins/kafka/producer.h"

namespace zubrik::plugins::kafka {
namespace {

using namespace std::chrono_literals;

// Refuses the first `fullOffers` offers as a full queue, then answers `then`.
class FakeProducer final : public Producer {
 public:
  FakeProducer(int fullOffers, Offer then) : fullOffers_(fullOffers), then_(then) {}

  Offer Produce(const std::string& topic, std::string_view key, std::string_view value,
                Error& failure) override {
    ++offers;
    if (offers <= fullOffers_) return Offer::QueueFull;
    if (then_ == Offer::Failed) {
      failure = Error("broken");
      return then_;
    }
    taken = {topic, std::string(key), std::string(value)};
    return then_;
  }

  struct Record {
    std::string topic, key, value;
  };
  int offers = 0;
  std::optional<Record> taken;

 private:
  int fullOffers_;
  Offer then_;
};

constexpr int kAlways = 1 << 30;

// Runs publish on a one-thread io_context beside a ticker coroutine; the
// ticks counted while publish waits show that it waits suspended.
struct Outcome {
  Error err;
  int ticks = 0;
};

Outcome runPublish(Producer& producer, const Elements& e, std::chrono::milliseconds limit) {
  boost::asio::io_context io;
  Outcome run;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        run.err = co_await publish(producer, "events", e.Username, e, limit);
        done = true;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(io);
        while (!done) {
          t.expires_after(1ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          ++run.ticks;
        }
      },
      boost::asio::detached);
  io.run();
  return run;
}

TEST(KafkaPublish, AFullQueueTimesOutWithTheCallerSuspended) {
  FakeProducer producer(kAlways, Producer::Offer::Taken);
  const Outcome run = runPublish(producer, NewElements("c", "u", "publish"), 100ms);
  EXPECT_EQ(run.err, Error("send to kafka time out"));
  EXPECT_GT(producer.offers, 1);  // offered again after each wait
  EXPECT_GT(run.ticks, 0);        // the thread went on serving others meanwhile
  EXPECT_FALSE(producer.taken);
}

TEST(KafkaPublish, ARecordTakenAfterRetriesIsSent) {
  FakeProducer producer(3, Producer::Offer::Taken);
  Elements e = NewElements("c1", "user", "subscribe");
  e.Topic = "a/#";
  const Outcome run = runPublish(producer, e, 10s);
  EXPECT_FALSE(run.err);
  EXPECT_EQ(producer.offers, 4);
  ASSERT_TRUE(producer.taken);
  EXPECT_EQ(producer.taken->topic, "events");
  EXPECT_EQ(producer.taken->key, "user");
  std::string json;
  AppendJSON(json, e);
  EXPECT_EQ(producer.taken->value, json);
}

TEST(KafkaPublish, AProducerFailureIsReturnedAtOnce) {
  FakeProducer producer(0, Producer::Offer::Failed);
  const Outcome run = runPublish(producer, NewElements("c", "", "connect"), 10s);
  EXPECT_EQ(run.err, Error("broken"));
  EXPECT_EQ(producer.offers, 1);
}

}  // namespace
}  // namespace zubrik::plugins::kafka
