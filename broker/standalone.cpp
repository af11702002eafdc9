// Cluster links for a node that runs alone: with no router configured there
// are no links to other nodes, so nothing is passed on, nothing withdrawn and
// nothing re-dialled.
#include "broker/broker.h"

namespace zubrik::broker {

asio::awaitable<void> Broker::BroadcastSubOrUnsubMessage(std::shared_ptr<const mqtt::ControlPacket>) {
  co_return;
}

asio::awaitable<void> Broker::BroadcastUnSubscribe(const SubMap&) { co_return; }

asio::awaitable<void> Broker::ConnectToDiscovery() { co_return; }

asio::awaitable<void> Broker::connectRouter(std::string, std::string) { co_return; }

}  // namespace zubrik::broker
