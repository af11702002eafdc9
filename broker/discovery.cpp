// The router link and the node list: dialling the router, the router-message
// task, and which nodes the router's lists make this node dial.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "broker/broker.h"
#include "broker/cluster.h"
#include "broker/log.h"
#include "logger/logger.h"

namespace zubrik::broker {

asio::awaitable<void> Broker::ConnectToDiscovery() {
  if (config.Router.empty()) co_return;  // a node on its own has no router to dial
  std::chrono::seconds backOff{0};
  for (;;) {
    Result<net::StreamPtr> dialled =
        co_await clusterHooks.dial(clusterPool.get_executor(), config.Router);
    if (!dialled.error) {
      log.Debug("connect to router success :", {logger::String("Router", config.Router)});
      const ClientPtr link = newLink(ConnKind::CLUSTER, std::move(dialled.value), id, nullptr);
      co_await link->SendConnect();
      co_await link->SendInfo();
      startLink(link);
      co_return;
    }
    log.Error("Error trying to connect to route: ", {logger::Err(dialled.error)});
    log.Debug("Connect to route timeout ,retry...");
    backOff = nextBackOff(backOff, kRouterMaxBackOff);
    co_await clusterHooks.sleep(backOff);
  }
}

asio::awaitable<void> Broker::processClusterInfo() {
  for (;;) {
    auto [error, msg] = co_await clusterPool.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) continue;  // the queue is never closed
    co_await ProcessMessage(std::move(msg));
  }
}

asio::awaitable<void> client::ProcessInfo(const mqtt::PublishPacket& packet) {
  if (disconnected()) co_return;
  log.Info("recv remoteInfo: ", {logger::String("payload", packet.payload)});
  NodeListRead read = ParseNodeList(packet.payload);
  switch (read.status) {
    case NodeListRead::Status::NotJson:
      log.Warn("parse info message err", {logger::Err(read.error)});
      co_return;
    case NodeListRead::Status::NoData:
      log.Error("receive info message error, ", {logger::Err(read.error)});
      co_return;
    case NodeListRead::Status::Ok:
      break;
  }
  const NodesPtr nodes = std::make_shared<const NodeList>(std::move(read.nodes));
  {
    std::lock_guard lock(broker->mu);
    broker->nodes = nodes;
  }
  // The walk reads its own snapshot, so no lock is held while a node is
  // dialled; the dials run one after another.
  for (const auto& [remoteID, address] : *nodes) {
    if (remoteID == broker->id || !address) continue;
    if (broker->CheckRemoteExist(remoteID, *address)) continue;
    co_await broker->connectRouter(remoteID, *address);
  }
}

bool Broker::checkNodeExist(std::string_view remoteID, std::string_view remoteUrl) {
  if (remoteID == id) return false;
  NodesPtr current;
  {
    std::lock_guard lock(mu);
    current = nodes;
  }
  for (const auto& [nodeID, address] : *current) {
    if (nodeID == remoteID || (address && *address == remoteUrl)) return true;
  }
  return false;
}

bool Broker::CheckRemoteExist(const std::string& remoteID, std::string_view remoteUrl) {
  for (const ClientPtr& link : remotes.Snapshot()) {
    if (link->route && link->route->remoteUrl == remoteUrl) {
      link->route->setRemoteID(remoteID);
      return true;
    }
  }
  return false;
}

}  // namespace zubrik::broker
