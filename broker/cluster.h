// What the cluster links wait for and how they dial, behind hooks, so that
// tests can run the back-offs and the pings on a clock of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/error/error.h"
#include "platform/mqtt/packets.h"
#include "platform/net/stream.h"

namespace zubrik::broker {

namespace asio = boost::asio;

class Alarm;

// On the router link this topic carries the router's node list.
inline constexpr std::string_view kInfoTopic = "broker000100101info";

// The keep-alive that every dialled link announces in its CONNECT, and the
// period of its pings.
inline constexpr std::uint16_t kLinkKeepAlive = 60;
inline constexpr std::chrono::seconds kPingPeriod{50};

// A failed dial waits 1 s, and twice as long after each further failure up
// to a ceiling: 20 s for the router, dialled without a limit on the
// attempts; 32 s for another node, dialled at most 52 times.
inline constexpr std::chrono::seconds kFirstBackOff{1};
inline constexpr std::chrono::seconds kRouterMaxBackOff{20};
inline constexpr std::chrono::seconds kNodeMaxBackOff{32};
inline constexpr int kNodeDialAttempts = 52;

// The back-off after one more failure: the first one, or twice the last one
// up to `ceiling`.
constexpr std::chrono::seconds nextBackOff(std::chrono::seconds last,
                                           std::chrono::seconds ceiling) {
  if (last.count() == 0) return kFirstBackOff;
  return last * 2 < ceiling ? last * 2 : ceiling;
}

struct ClusterHooks {
  // Connects to `address` (host:port, a name resolved) with the stream on
  // `executor`.
  std::function<asio::awaitable<Result<net::StreamPtr>>(asio::any_io_executor executor,
                                                        std::string_view address)>
      dial;
  // Waits between dial attempts.
  std::function<asio::awaitable<void>(std::chrono::seconds delay)> sleep;
  // Waits one ping period on a link's alarm; false once the alarm has rung.
  std::function<asio::awaitable<bool>(Alarm& alarm, std::chrono::seconds period)> tick;
};

// TCP dials, steady-clock sleeps and the alarm's own wait.
ClusterHooks SystemClusterHooks();

// The host that the INFO message announces for a connection's local address:
// the text before the first ':', or a bracketed IPv6 host whole ("[::1]").
std::string_view announcedHost(std::string_view localAddr);

// The INFO message: a QoS 0 PUBLISH on kInfoTopic with the payload
// {"brokerID":"<brokerID>","brokerUrl":"<address>"}, both values as they are.
mqtt::PublishPacket NewInfo(std::string_view brokerID, std::string_view address);

}  // namespace zubrik::broker
