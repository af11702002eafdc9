// The topic access check, asked before a connection publishes to a topic or
// subscribes to a filter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "broker/broker.h"
#include "broker/client.h"

namespace zubrik::broker {

// Access kinds, the first argument of CheckTopicAuth.
enum class Access : std::uint8_t {
  PUB = 1,  // publishing to a topic
  SUB = 2,  // subscribing to a filter
};

// True when an endpoint decides the accesses of `c`: an MQTT client while the
// HTTP plugin is on. Every other access is allowed, and the packet handlers
// test this first, so that with the plugin off a check costs a flag test.
inline bool asksTopicAuth(const client& c) noexcept {
  return c.typ == ConnKind::CLIENT && c.broker->pluginAuthHTTP;
}

// True when `c` may have the access to `topic`. Links between nodes and the
// router link are always allowed; MQTT clients too while the HTTP plugin is
// off. With the plugin on, its endpoint decides each check afresh.
asio::awaitable<bool> CheckTopicAuth(const client& c, Access access, std::string_view topic);

}  // namespace zubrik::broker
