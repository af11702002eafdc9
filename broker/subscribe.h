// What the topic store holds for each subscriber of the broker: one record per
// connection and topic filter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "broker/client.h"
#include "lib/topics/topics.h"

namespace zubrik::broker {

// Filters with this prefix are shared: of all the shared subscriptions that
// match one message, one picked at random receives it. The prefix stays part
// of the filter, in the topic store and everywhere else.
inline constexpr std::string_view kQueuePrefix = "$queue/";

struct subscription {
  // The connection that subscribed. The record keeps it alive while the
  // topic store holds the record; Close takes the connection's records out of
  // the store and out of `subMap`, which ends that.
  ClientPtr client;
  std::string topic;  // the filter as received
  // The QoS that the latest SUBSCRIBE of the filter requested; written under
  // the connection's `mu` by its own task.
  std::uint8_t qos = 0;
  bool queue = false;  // the filter starts with kQueuePrefix
};

// The topic store hands its subscribers back as opaque pointers; the broker
// files nothing but subscription records there.
inline const subscription* asSubscription(const topics::Subscriber& sub) noexcept {
  return static_cast<const subscription*>(sub.get());
}

}  // namespace zubrik::broker
