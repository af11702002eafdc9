// Broker-made publishes: one PUBLISH to every matching subscription, shared
// ones and node links included.
#include "broker/notices.h"

#include <array>
#include <cassert>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "broker/broker.h"
#include "broker/comm.h"
#include "broker/copies.h"
#include "broker/delivery.h"
#include "broker/log.h"
#include "broker/subscribe.h"
#include "logger/logger.h"
#include "platform/json/escape.h"

namespace zubrik::broker {
namespace {

// Room for "YYYY-MM-DDTHH:MM:SSZ" with any year that std::chrono::year
// holds (up to six characters with its sign) and the terminating NUL.
constexpr std::size_t kTimeTextRoom = 32;

// RFC 3339 in UTC, to the whole second.
std::string timeText(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(at);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  std::array<char, kTimeTextRoom> buf{};
  const int n = std::snprintf(
      buf.data(), buf.size(), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  assert(n > 0 && static_cast<std::size_t>(n) < buf.size());
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

std::string NoticeBody(std::string_view clientID, bool online,
                       std::chrono::system_clock::time_point at) {
  std::string body = R"({"clientID":)";
  json::AppendQuoted(body, clientID, json::Escape::Minimal);
  body += online ? R"(,"online":true,"timestamp":")" : R"(,"online":false,"timestamp":")";
  body += timeText(at);
  body += R"("})";
  return body;
}

asio::awaitable<void> Broker::PublishMessage(const mqtt::PublishPacket& packet) {
  // Lists of its own: the caller may be any task, holding no client's lists.
  std::vector<topics::Subscriber> subs;
  std::vector<std::uint8_t> qoss;
  Error lookup;
  {
    std::lock_guard lock(mu);
    lookup = topicsMgr->Subscribers(packet.topicName, packet.header.qos, subs, qoss);
  }
  if (lookup) {
    log.Error("search sub client error,  ", {logger::Err(lookup)});
    co_return;
  }
  if (subs.empty()) co_return;

  // Every subscriber receives the very same copy, so it is encoded once. It
  // leaves as every copy this broker delivers, QoS 0 without packet
  // identifier, whatever QoS a will was registered with: this broker would
  // never complete a QoS 1 or 2 exchange for it. Its RETAIN flag stays as
  // registered.
  Result<net::Bytes> copy = encodeCopy(packet.topicName, packet.payload, packet.header.retain);
  if (copy.error) {
    log.Error("write message error,  ", {logger::Err(copy.error)});
    co_return;
  }
  BrokerCopies copies(std::move(copy.value));
  // No draw among the shared subscriptions and no rule on connection kinds:
  // every match receives the copy. `subs` keeps the subscriptions alive until
  // every copy is handed over.
  const Delivery::Lease delivery = Delivery::Take();
  for (const topics::Subscriber& entry : subs) {
    if (const subscription* sub = asSubscription(entry)) delivery->Add(*sub);
  }
  co_await delivery->Send(copies);
}

asio::awaitable<void> Broker::OnlineOfflineNotification(std::string_view clientID, bool online) {
  mqtt::PublishPacket notice;
  notice.topicName.reserve(kNoticeTopicPrefix.size() + clientID.size());
  notice.topicName.append(kNoticeTopicPrefix).append(clientID);
  notice.header.qos = topics::QosAtMostOnce;
  notice.payload = NoticeBody(clientID, online, std::chrono::system_clock::now());
  co_await PublishMessage(notice);
}

}  // namespace zubrik::broker
