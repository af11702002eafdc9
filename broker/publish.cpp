// PUBLISH handling: the acknowledgement by QoS, the retained store, and the
// delivery of a new QoS 0 copy to every matching subscription, with one
// random pick among the matching shared ones.
#include <chrono>
#include <functional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "broker/auth.h"
#include "broker/broker.h"
#include "broker/comm.h"
#include "broker/log.h"
#include "broker/subscribe.h"
#include "logger/logger.h"

namespace zubrik::broker {
namespace {

// On the router link this topic carries the router's node list.
constexpr std::string_view kInfoTopic = "broker000100101info";
// Subscribers logged in with this user name receive the payload enveloped.
constexpr std::string_view kRootUser = "root";

// A uniformly drawn whole number from 0 to n - 1, n above 0. Each thread
// keeps its own generator, so that workers never wait for each other here.
std::size_t draw(std::size_t n) {
  thread_local std::mt19937_64 r(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(r);
}

// A message from another node or from the router never goes on to a link
// between nodes, so it crosses at most one such link.
bool reaches(const client& from, const client& to) {
  return from.typ == CLIENT || (to.typ != ROUTER && to.typ != REMOTE);
}

// The copies of one message. Every subscriber other than "root" receives the
// same unwrapped bytes, made once, at the first need, and shared; each "root"
// subscriber gets an envelope of its own.
class Copies {
 public:
  explicit Copies(const mqtt::PublishPacket& packet) : packet_(packet) {}

  Result<net::Bytes> For(const client& to) {
    if (to.info.username == kRootUser) return wrapPublishPacket(packet_);
    if (!made_) {
      unwrapped_ = unWrapPublishPacket(packet_);
      made_ = true;
    }
    return unwrapped_;
  }

 private:
  const mqtt::PublishPacket& packet_;
  Result<net::Bytes> unwrapped_;
  bool made_ = false;
};

// Delivers one copy to one subscription. A failed write is logged and left
// to the subscriber's own read loop to notice.
asio::awaitable<void> publish(const subscription& sub, Copies& copies) {
  auto [bytes, err] = copies.For(*sub.client);
  if (!err) err = co_await sub.client->WriterPacket(std::move(bytes));
  if (err) log.Error("process message for psub error,  ", {logger::Err(err)});
}

}  // namespace

asio::awaitable<void> client::ProcessPublish(mqtt::PublishPtr packet) {
  if (disconnected()) co_return;
  if (typ == CLUSTER && packet->topicName == kInfoTopic) {
    // The router's node list; ProcessInfo takes it here once the router link
    // is built. It is never routed.
    co_return;
  }
  if (!co_await CheckTopicAuth(*this, PUB, packet->topicName)) {
    log.Error("Pub Topics Auth failed, ", {logger::String("topic", packet->topicName),
                                           logger::String("ClientID", info.clientID)});
    co_return;
  }
  // (The Kafka plugin's "publish" event of a CLIENT is handed over here,
  // whatever the QoS.)

  switch (packet->header.qos) {
    case topics::QosAtMostOnce:
      co_await ProcessPublishMessage(packet);
      break;
    case topics::QosAtLeastOnce: {
      mqtt::PubackPacket puback;
      puback.messageID = packet->messageID;
      if (const Error err = co_await WriterPacket(&puback)) {
        log.Error("send puback error, ",
                  {logger::Err(err), logger::String("ClientID", info.clientID)});
        co_return;
      }
      co_await ProcessPublishMessage(packet);
      break;
    }
    case topics::QosExactlyOnce:
      break;  // neither acknowledged nor routed
    default:
      log.Error("publish with unknown qos", {logger::String("ClientID", info.clientID)});
      break;
  }
}

asio::awaitable<void> client::ProcessPublishMessage(const mqtt::PublishPtr& packet) {
  if (packet->header.retain) {
    if (const Error err = topicsMgr->Retain(packet)) {
      log.Error("Error retaining message: ",
                {logger::Err(err), logger::String("ClientID", info.clientID)});
    }
  }

  Error lookup;
  {
    std::lock_guard lock(mu);
    lookup = topicsMgr->Subscribers(packet->topicName, packet->header.qos, subs, qoss);
  }
  if (lookup) {
    log.Error("Error retrieving subscribers list: ", {logger::String("ClientID", info.clientID)});
    co_return;
  }

  // `subs` is refilled only by this connection's own task, which is here, so
  // it stays as it is while the copies are written. Shared subscriptions are
  // counted on the first pass and the drawn one is found again on a second,
  // so that nothing is allocated to remember them.
  Copies copies(*packet);
  std::size_t shared = 0;
  for (const topics::Subscriber& entry : subs) {
    const subscription* sub = asSubscription(entry);
    if (sub == nullptr || !reaches(*this, *sub->client)) continue;
    if (sub->queue) {
      ++shared;
      continue;
    }
    co_await publish(*sub, copies);
  }
  if (shared > 0) {
    std::size_t pick = draw(shared);
    for (const topics::Subscriber& entry : subs) {
      const subscription* sub = asSubscription(entry);
      if (sub == nullptr || !reaches(*this, *sub->client) || !sub->queue) continue;
      if (pick-- == 0) {
        co_await publish(*sub, copies);
        break;
      }
    }
  }
  // Let go of the subscriptions (and through them their connections) now
  // rather than at this connection's next PUBLISH; the capacity stays.
  subs.clear();
}

}  // namespace zubrik::broker
