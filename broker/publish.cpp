// PUBLISH handling: the acknowledgement by QoS, the retained store, and the
// delivery of a new QoS 0 copy to every matching subscription, with one
// random pick among the matching shared ones.
#include <mutex>
#include <string_view>

#include "broker/auth.h"
#include "broker/broker.h"
#include "broker/cluster.h"
#include "broker/copies.h"
#include "broker/delivery.h"
#include "broker/events.h"
#include "broker/log.h"
#include "broker/subscribe.h"
#include "logger/logger.h"

namespace zubrik::broker {
namespace {

// A message from another node or from the router never goes on to a link
// between nodes, so it crosses at most one such link.
bool reaches(const client& from, const client& to) {
  return from.typ == ConnKind::CLIENT || (to.typ != ConnKind::ROUTER && to.typ != ConnKind::REMOTE);
}

}  // namespace

asio::awaitable<void> client::ProcessPublish(mqtt::PublishPtr packet) {
  if (disconnected()) co_return;
  if (typ == ConnKind::CLUSTER && packet->topicName == kInfoTopic) {
    // The router's node list: never acknowledged, retained or routed.
    co_await ProcessInfo(*packet);
    co_return;
  }
  bool allowed = true;
  if (asksTopicAuth(*this)) {
    allowed = co_await CheckTopicAuth(*this, Access::PUB, packet->topicName);
  }
  if (!allowed) {
    log.Error("Pub Topics Auth failed, ", {logger::String("topic", packet->topicName),
                                           logger::String("ClientID", info.clientID)});
    co_return;
  }
  // Whatever the QoS, so also for a PUBLISH that is then dropped.
  if (reportsEvents(*this)) {
    co_await ReportEvent(*this, "publish", packet->topicName, packet->payload);
  }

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
    if (const Error err = topicsMgr()->Retain(packet)) {
      log.Error("Error retaining message: ",
                {logger::Err(err), logger::String("ClientID", info.clientID)});
    }
  }

  Scratch& lists = scratch();
  Error lookup;
  {
    std::lock_guard lock(mu);
    lookup =
        topicsMgr()->Subscribers(packet->topicName, packet->header.qos, lists.subs, lists.qoss);
  }
  if (lookup) {
    log.Error("Error retrieving subscribers list: ", {logger::String("ClientID", info.clientID)});
    co_return;
  }

  // `subs` is refilled only by this connection's own task, which is here, so
  // it stays as it is, and keeps the subscriptions alive, while the copies
  // are written.
  const Delivery::Lease delivery = Delivery::Take();
  for (const topics::Subscriber& entry : lists.subs) {
    const subscription* sub = asSubscription(entry);
    if (sub == nullptr || !reaches(*this, *sub->client)) continue;
    if (sub->queue) {
      delivery->SetAside(*sub);
    } else {
      delivery->Add(*sub);
    }
  }
  RoutedCopies copies(*packet);
  co_await delivery->Send(copies);
  // Let go of the subscriptions (and through them their connections) now
  // rather than at this connection's next PUBLISH; the capacity stays.
  lists.subs.clear();
}

}  // namespace zubrik::broker
