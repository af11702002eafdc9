// The events of MQTT client connections that the Kafka plugin forwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "broker/broker.h"
#include "broker/client.h"

namespace zubrik::broker {

// True when `c`'s events are forwarded: the plugin is on and `c` is an MQTT
// client. Callers test it first, so that a broker without the plugin pays a
// flag test per event and nothing more.
inline bool reportsEvents(const client& c) noexcept {
  return c.typ == ConnKind::CLIENT && c.broker->pluginKafka;
}

// Hands the event `action` of `c`, stamped now, to the Kafka plugin and waits
// until the plugin is done with it.
asio::awaitable<void> ReportEvent(const client& c, std::string_view action,
                                  std::string_view topic = {}, std::string_view payload = {});

}  // namespace zubrik::broker
