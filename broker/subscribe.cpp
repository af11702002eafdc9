// SUBSCRIBE and UNSUBSCRIBE handling, and the replay of retained messages to
// a new subscriber.
#include "broker/subscribe.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "broker/auth.h"
#include "broker/broker.h"
#include "broker/events.h"
#include "broker/log.h"
#include "broker/tasks.h"
#include "lib/sessions/session.h"
#include "logger/logger.h"
#include "platform/mqtt/codec.h"

namespace zubrik::broker {
namespace {

bool isQueue(std::string_view filter) { return filter.starts_with(kQueuePrefix); }

// A SUBSCRIBE or UNSUBSCRIBE may list many thousands of filters, and each
// filter subscribed may replay many retained messages: after this many steps
// the handling lets the other connections of its io thread run.
constexpr std::size_t kStepsPerTurn = 256;

// Counts the steps of one packet's handling and gives the thread away now
// and then.
class Turns {
 public:
  explicit Turns(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  bool due() noexcept { return ++steps_ % kStepsPerTurn == 0; }
  asio::awaitable<void> yield() { co_await asio::post(executor_, asio::use_awaitable); }

 private:
  asio::any_io_executor executor_;
  std::size_t steps_ = 0;
};

}  // namespace

asio::awaitable<void> client::ProcessSubscribe(
    std::shared_ptr<const mqtt::SubscribePacket> packet) {
  if (disconnected()) co_return;
  mqtt::SubackPacket suback;
  suback.messageID = packet->messageID;
  suback.returnCodes.reserve(packet->topics.size());
  Turns turns(co_await asio::this_coro::executor);

  for (std::size_t i = 0; i < packet->topics.size(); ++i) {
    if (turns.due()) co_await turns.yield();
    const std::string_view filter = packet->topics[i];
    const std::uint8_t qos = packet->qoss[i];
    bool allowed = true;
    if (asksTopicAuth(*this)) allowed = co_await CheckTopicAuth(*this, Access::SUB, filter);
    if (!allowed) {
      log.Error("Sub topic Auth failed: ",
                {logger::String("topic", filter), logger::String("ClientID", info.clientID)});
      suback.returnCodes.push_back(topics::QosFailure);
      continue;
    }
    if (reportsEvents(*this)) co_await ReportEvent(*this, "subscribe", filter);

    std::uint8_t granted = topics::QosFailure;
    {
      // Close empties subMap under this lock once the client is marked
      // Disconnected: checking the mark here keeps a subscription from being
      // added behind its back.
      std::lock_guard lock(mu);
      if (disconnected()) co_return;
      if (!subMap) subMap = std::make_unique<SubMap>();
      auto held = subMap->find(filter);
      std::shared_ptr<subscription> sub =
          held != subMap->end()
              ? held->second
              : std::make_shared<subscription>(
                    subscription{shared_from_this(), std::string(filter), qos, isQueue(filter)});
      const auto [code, err] = topicsMgr()->Subscribe(filter, qos, sub);
      granted = code;
      if (!err) {
        sub->qos = qos;
        if (held == subMap->end()) {
          subMap->emplace(std::string(filter), std::move(sub));
          if (typ == ConnKind::CLIENT) broker->holdFilter(filter);
        }
      }
    }
    if (granted != topics::QosFailure && session) (void)session->AddTopic(filter, qos);
    suback.returnCodes.push_back(granted);
  }

  if (const Error err = co_await WriterPacket(&suback)) {
    log.Error("send suback error, ", {logger::Err(err), logger::String("ClientID", info.clientID)});
    co_return;
  }
  if (typ == ConnKind::CLIENT) co_await broker->passOn(*this, packet);

  // The replay runs filter by filter, each one's messages written as they
  // are found, so that a long SUBSCRIBE holds one filter's matches at a time
  // (and its own socket's queue) rather than every copy at once. The
  // records are shared with the retained store and go out unchanged, as
  // their publishers sent them: QoS, packet identifier and RETAIN included.
  // Each success is logged with the SUBSCRIBE that asked for the replay.
  std::string asked;
  std::vector<mqtt::PublishPtr>& rmsgs = scratch().rmsgs;
  for (std::size_t i = 0; i < packet->topics.size() && !disconnected(); ++i) {
    if (suback.returnCodes[i] == topics::QosFailure) continue;
    if (turns.due()) co_await turns.yield();
    rmsgs.clear();
    // The store has accepted the filter, which the retained look-up parses
    // the same way; it cannot refuse it.
    (void)topicsMgr()->Retained(packet->topics[i], rmsgs);
    if (!rmsgs.empty() && asked.empty() && log.Enabled(logger::Level::Info)) {
      asked = mqtt::ToString(*packet);
    }
    for (const mqtt::PublishPtr& retained : rmsgs) {
      if (turns.due()) co_await turns.yield();
      if (const Error err = co_await WriterPacket(retained.get())) {
        log.Error("Error publishing retained message:",
                  {logger::NamedErr("err", err), logger::String("ClientID", info.clientID)});
      } else {
        log.Info("process retain  message: ",
                 {logger::String("packet", asked), logger::String("ClientID", info.clientID)});
      }
    }
  }
  // Keep no replaced or cleared retained message alive until the next
  // SUBSCRIBE, nor the list's room: SUBSCRIBEs are few.
  std::vector<mqtt::PublishPtr>().swap(rmsgs);
}

asio::awaitable<void> client::ProcessUnSubscribe(
    std::shared_ptr<const mqtt::UnsubscribePacket> packet) {
  if (disconnected()) co_return;
  Turns turns(co_await asio::this_coro::executor);
  for (const std::string_view filter : packet->topics) {
    if (turns.due()) co_await turns.yield();
    bool held = false;
    {
      std::lock_guard lock(mu);
      if (disconnected()) co_return;
      const auto it = subMap ? subMap->find(filter) : SubMap::iterator();
      if (subMap && it != subMap->end()) {
        // A record missing from the store needs no removal there.
        (void)topicsMgr()->Unsubscribe(filter, it->second);
        subMap->erase(it);
        if (subMap->empty()) subMap.reset();
        held = true;
        if (typ == ConnKind::CLIENT) broker->releaseFilter(filter);
      }
    }
    if (held && session) (void)session->RemoveTopic(filter);
    // For every listed filter, held or not.
    if (reportsEvents(*this)) co_await ReportEvent(*this, "unsubscribe", filter);
  }

  mqtt::UnsubackPacket unsuback;
  unsuback.messageID = packet->messageID;
  if (const Error err = co_await WriterPacket(&unsuback)) {
    log.Error("send unsuback error, ",
              {logger::Err(err), logger::String("ClientID", info.clientID)});
    co_return;
  }
  if (typ == ConnKind::CLIENT) co_await broker->passOn(*this, packet);
}

}  // namespace zubrik::broker
