// The Kafka plugin: forwards the events of MQTT client connections as JSON
// records to Kafka topics, one topic per kind of event.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "plugins/elements.h"

namespace zubrik::plugins::kafka {

namespace asio = boost::asio;

// The plugin's settings file, relative to the working directory.
inline constexpr std::string_view kConfigFile = "../../plugins/kafka/conf.json";

struct Config {
  std::vector<std::string> Addr;  // "addr": the bootstrap brokers
  std::string ConnectTopic;       // "onConnect"
  std::string SubscribeTopic;     // "onSubscribe"
  std::string PublishTopic;       // "onPublish"
  std::string UnsubscribeTopic;   // "onUnsubscribe"
  std::string DisconnectTopic;    // "onDisconnect"
};

// Reads kConfigFile and builds the producer from its addresses. A file that
// cannot be read or decoded, or a producer that cannot be built, ends the
// process (fatal record, exit status 1). Call it on the main thread before
// any event.
void Init();

// Sends `e` to the topic of its action, keyed by its user name; waits until
// the producer has taken the record or has been given up on. Failures are
// only logged.
asio::awaitable<void> Publish(Elements e);

}  // namespace zubrik::plugins::kafka
