// What the Kafka plugin needs of a producer, and the bounded hand-over of one
// event record to it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "plugins/elements.h"

namespace zubrik::plugins::kafka {

namespace asio = boost::asio;

// A producer's input queue, offered one record at a time. Safe to call from
// many threads at once.
class Producer {
 public:
  enum class Offer { Taken, QueueFull, Failed };

  virtual ~Producer() = default;
  // Offers the record without waiting; `failure` says why on Failed.
  virtual Offer Produce(const std::string& topic, std::string_view key, std::string_view value,
                        Error& failure) = 0;
};

// How long publish waits for a full queue to take a record.
inline constexpr std::chrono::milliseconds kSendLimit = std::chrono::seconds(60);

// Hands the JSON form of `e` to `producer` under `topic`, keyed by `key`. A
// full queue is offered the record again after short timer waits, the caller
// suspended meanwhile, until `limit` has passed: then "send to kafka time
// out".
asio::awaitable<Error> publish(Producer& producer, const std::string& topic, std::string_view key,
                               const Elements& e, std::chrono::milliseconds limit = kSendLimit);

}  // namespace zubrik::plugins::kafka
