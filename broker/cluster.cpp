// Links between nodes: dialling another node, and passing the MQTT clients'
// subscriptions to the nodes that dialled this one, so that their matching
// publishes come back over those links.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "broker/alarm.h"
#include "broker/broker.h"
#include "broker/cluster.h"
#include "broker/comm.h"
#include "broker/log.h"
#include "broker/subscribe.h"
#include "broker/tasks.h"
#include "logger/logger.h"
#include "platform/mqtt/codec.h"

namespace zubrik::broker {
namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" split at its last ':'; the brackets of an IPv6 host go.
HostPort splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return {address, {}};
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, address.substr(colon + 1)};
}

// Holds an address as being dialled for as long as it lives; empty when
// another dial of the address holds it already.
class DialClaim {
 public:
  DialClaim(std::mutex& mu, std::unordered_set<std::string, TextHash, std::equal_to<>>& dials,
            const std::string& address)
      : mu_(mu), dials_(dials), address_(address) {
    std::lock_guard lock(mu_);
    held_ = dials_.insert(address_).second;
  }
  DialClaim(const DialClaim&) = delete;
  DialClaim& operator=(const DialClaim&) = delete;
  ~DialClaim() {
    if (!held_) return;
    std::lock_guard lock(mu_);
    dials_.erase(address_);
  }
  explicit operator bool() const noexcept { return held_; }

 private:
  std::mutex& mu_;
  std::unordered_set<std::string, TextHash, std::equal_to<>>& dials_;
  const std::string address_;  // a copy: the caller moves its own into the link
  bool held_ = false;
};

// Queues `packet` on every link of `links`, encoded once, without waiting
// for any of them; a link that cannot take it closes itself, and its
// failure is its own.
void writeToLinks(const std::vector<ClientPtr>& links, const mqtt::ControlPacket& packet) {
  if (links.empty()) return;
  auto bytes = std::make_shared<std::string>();
  if (mqtt::Encode(packet, *bytes)) return;  // a packet that was read encodes again
  const net::Bytes encoded = std::move(bytes);
  for (const ClientPtr& link : links) (void)link->QueuePacket(encoded);
}

// The SUBSCRIBE pass-on task: holds the client's turn until every link has
// the packet.
asio::awaitable<void> passOnSubscribe(Broker* broker,
                                      std::shared_ptr<const mqtt::SubscribePacket> packet,
                                      KeyedLock::Guard turn) {
  co_await broker->BroadcastSubOrUnsubMessage(std::move(packet));
  turn.unlock();
}

}  // namespace

ClusterHooks SystemClusterHooks() {
  return ClusterHooks{
      .dial = [](asio::any_io_executor executor,
                 std::string_view address) -> asio::awaitable<Result<net::StreamPtr>> {
        const HostPort hp = splitHostPort(address);
        co_return co_await net::Dial(std::move(executor), hp.host, hp.port);
      },
      .sleep = [](std::chrono::seconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      .tick = [](Alarm& alarm, std::chrono::seconds period) { return alarm.Wait(period); },
  };
}

ClientPtr Broker::newLink(ConnKind typ, net::StreamPtr conn, std::string clientID,
                          std::unique_ptr<struct route> far) {
  auto link = std::make_shared<client>(typ, this, std::move(conn));
  link->info.clientID = std::move(clientID);
  link->info.keepalive = kLinkKeepAlive;
  link->route = std::move(far);
  link->init();
  link->ctx.setAlarm(std::make_shared<Alarm>(link->conn->executor()));
  return link;
}

void Broker::startLink(const ClientPtr& link) {
  const asio::any_io_executor executor = link->conn->executor();
  spawn(executor, client::readLoop(link), link);
  spawn(executor, client::StartPing(link), link);
}

asio::awaitable<void> Broker::connectRouter(std::string remoteID, std::string remoteUrl) {
  // Two links to one node would carry every publish twice.
  const DialClaim claim(dialsMu_, dials_, remoteUrl);
  if (!claim) co_return;
  Result<std::string> linkID = GenUniqueId();
  if (linkID.error) {
    log.Error("Error trying to connect to route: ", {logger::Err(linkID.error)});
    co_return;
  }
  // The link's packets go to the worker of its identifier: its stream lives
  // on that worker's thread from the start.
  const asio::any_io_executor executor = wpool->WorkerExecutor(linkID.value);
  std::chrono::seconds backOff{0};
  for (int attempt = 1;; ++attempt) {
    if (!checkNodeExist(remoteID, remoteUrl)) co_return;
    Result<net::StreamPtr> dialled = co_await clusterHooks.dial(executor, remoteUrl);
    if (!dialled.error) {
      auto far = std::make_unique<struct route>(std::move(remoteID), std::move(remoteUrl));
      const ClientPtr link = newLink(ConnKind::REMOTE, std::move(dialled.value),
                                     std::move(linkID.value), std::move(far));
      remotes.Store(link->info.clientID, link);
      co_await link->SendConnect();
      startLink(link);
      co_return;
    }
    log.Error("Error trying to connect to route: ", {logger::Err(dialled.error)});
    if (attempt == kNodeDialAttempts) co_return;
    log.Debug("Connect to route timeout ,retry...");
    backOff = nextBackOff(backOff, kNodeMaxBackOff);
    co_await clusterHooks.sleep(backOff);
  }
}

asio::awaitable<void> Broker::BroadcastSubOrUnsubMessage(
    std::shared_ptr<const mqtt::ControlPacket> packet) {
  writeToLinks(routes.Snapshot(), *packet);
  co_return;
}

asio::awaitable<void> Broker::passOn(client& from,
                                     std::shared_ptr<const mqtt::SubscribePacket> packet) {
  // Without links there is nothing to keep in order: a link that comes later
  // learns the client's filters when it is filed.
  if (routes.Size() == 0) co_return;
  KeyedLock::Guard turn = co_await passOnTurn(from.info.clientID);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A failure closes the client whose change it carried.
  spawn(executor, passOnSubscribe(this, std::move(packet), std::move(turn)),
        from.shared_from_this());
}

asio::awaitable<void> Broker::passOn(const client& from,
                                     std::shared_ptr<const mqtt::UnsubscribePacket> packet) {
  // Only the filters that no MQTT client of this node holds any more.
  mqtt::FilterList gone;
  for (const std::string_view filter : packet->topics) {
    if (!filterHeld(filter)) gone.push_back(filter);
  }
  if (gone.empty() || routes.Size() == 0) co_return;
  if (gone.size() < packet->topics.size()) {
    auto fewer = std::make_shared<mqtt::UnsubscribePacket>();
    fewer->header = packet->header;
    fewer->messageID = packet->messageID;
    fewer->topics = std::move(gone);
    packet = std::move(fewer);
  }
  KeyedLock::Guard turn = co_await passOnTurn(from.info.clientID);
  co_await BroadcastSubOrUnsubMessage(std::move(packet));
}

asio::awaitable<void> Broker::BroadcastUnSubscribe(const client& from, const SubMap& subMap) {
  auto packet = std::make_shared<mqtt::UnsubscribePacket>();
  packet->header.qos = mqtt::kRequestFlagsQos;
  for (const auto& [filter, sub] : subMap) {
    releaseFilter(filter);
    if (!filterHeld(filter)) packet->topics.push_back(filter);
  }
  if (packet->topics.empty() || routes.Size() == 0) co_return;
  const KeyedLock::Guard turn = co_await passOnTurn(from.info.clientID);
  co_await BroadcastSubOrUnsubMessage(std::move(packet));
}

asio::awaitable<void> Broker::SendLocalSubsToRouter(client& link) {
  mqtt::SubscribePacket packet;
  packet.header.qos = mqtt::kRequestFlagsQos;
  for (const ClientPtr& c : clients.Snapshot()) {
    std::lock_guard lock(c->mu);
    if (!c->subMap) continue;
    for (const auto& [filter, sub] : *c->subMap) {
      packet.topics.push_back(filter);
      packet.qoss.push_back(sub->qos);
    }
  }
  if (packet.topics.empty()) co_return;
  if (const Error err = co_await link.WriterPacket(&packet)) {
    log.Error("Send localsubs To Router error :", {logger::Err(err)});
  }
}

asio::awaitable<void> Broker::BroadcastInfoMessage(std::string_view remoteID,
                                                   const mqtt::PublishPacket& packet) {
  std::vector<ClientPtr> links = routes.Snapshot();
  std::erase_if(links, [remoteID](const ClientPtr& link) {
    return (link->route ? link->route->remoteID() : std::string()) == remoteID;
  });
  writeToLinks(links, packet);
  co_return;
}

void Broker::holdFilter(std::string_view filter) {
  std::lock_guard lock(holdersMu_);
  if (auto it = holders_.find(filter); it != holders_.end()) {
    ++it->second;
  } else {
    holders_.emplace(std::string(filter), 1);
  }
}

void Broker::releaseFilter(std::string_view filter) {
  std::lock_guard lock(holdersMu_);
  if (auto it = holders_.find(filter); it != holders_.end() && --it->second == 0) {
    holders_.erase(it);
  }
}

bool Broker::filterHeld(std::string_view filter) {
  std::lock_guard lock(holdersMu_);
  return holders_.contains(filter);
}

}  // namespace zubrik::broker
