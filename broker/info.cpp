// What a dialled link writes of its own: the cluster CONNECT, the INFO
// message on the router link, and a PINGREQ every ping period.
#include <string>
#include <utility>

#include "broker/alarm.h"
#include "broker/broker.h"
#include "broker/cluster.h"
#include "broker/log.h"
#include "logger/logger.h"

namespace zubrik::broker {

std::string_view announcedHost(std::string_view localAddr) {
  if (localAddr.starts_with('[')) {
    if (const auto close = localAddr.find(']'); close != std::string_view::npos) {
      return localAddr.substr(0, close + 1);
    }
  }
  return localAddr.substr(0, localAddr.find(':'));
}

mqtt::PublishPacket NewInfo(std::string_view brokerID, std::string_view address) {
  constexpr std::string_view kHead = R"({"brokerID":")";
  constexpr std::string_view kMiddle = R"(","brokerUrl":")";
  constexpr std::string_view kTail = R"("})";
  mqtt::PublishPacket info;
  info.topicName = kInfoTopic;
  info.payload.reserve(kHead.size() + brokerID.size() + kMiddle.size() + address.size() +
                       kTail.size());
  info.payload.append(kHead).append(brokerID).append(kMiddle).append(address).append(kTail);
  return info;
}

asio::awaitable<void> client::SendConnect() {
  if (status.load(std::memory_order_acquire) != ConnStatus::Connected) co_return;
  // An empty protocol name, level 0, only Clean Session, and the link's
  // identifier: what every node expects on its cluster port.
  mqtt::ConnectPacket connect;
  connect.cleanSession = true;
  connect.keepalive = kLinkKeepAlive;
  connect.clientIdentifier = info.clientID;
  if (const Error err = co_await WriterPacket(&connect)) {
    log.Error("send connect message error, ", {logger::Err(err)});
    co_return;
  }
  log.Info("send connect success");
}

asio::awaitable<void> client::SendInfo() {
  if (disconnected()) co_return;
  std::string address(announcedHost(conn->LocalAddr()));
  address += ':';
  address += broker->config.Cluster.Port;
  const mqtt::PublishPacket infoMsg = NewInfo(broker->id, address);
  if (const Error err = co_await WriterPacket(&infoMsg)) {
    log.Error("send info message error, ", {logger::Err(err)});
  }
}

asio::awaitable<void> client::StartPing(ClientPtr self) {
  client& c = *self;
  Alarm* alarm = c.ctx.alarm();
  if (alarm == nullptr) co_return;  // a link always has one; nothing else pings
  const mqtt::PingreqPacket ping;
  // The alarm rings when the link is cancelled, so the task ends at once
  // rather than at its next tick.
  while (co_await c.broker->clusterHooks.tick(*alarm, kPingPeriod)) {
    if (const Error err = co_await c.WriterPacket(&ping)) {
      log.Error("ping error: ", {logger::Err(err)});
      co_await c.Close();
    }
  }
}

}  // namespace zubrik::broker
