#include "broker/client.h"

#include <boost/asio/error.hpp>

#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "broker/alarm.h"
#include "broker/broker.h"
#include "broker/events.h"
#include "broker/log.h"
#include "broker/tasks.h"
#include "logger/logger.h"
#include "platform/mqtt/codec.h"

namespace zubrik::broker {

void CancelToken::cancel() noexcept {
  cancelled_.store(true, std::memory_order_release);
  if (alarm_) alarm_->Ring();
}

const mqtt::PacketPtr DisconnectdPacket = std::make_shared<mqtt::DisconnectPacket>();

namespace {

// The read period is one and a half keep-alive periods.
constexpr std::chrono::nanoseconds readPeriod(std::uint16_t keepalive) {
  return std::chrono::nanoseconds(std::chrono::seconds(keepalive)) * 3 / 2;
}

// The text of an address up to its first ':' (all of it when it holds none).
std::string_view hostPart(std::string_view address) { return address.substr(0, address.find(':')); }

// The read loop's failure records.
void logReadError(std::string_view msg, const Error& err, std::string_view clientID) {
  log.Error(msg, {logger::Err(err), logger::String("ClientID", clientID)});
}

}  // namespace

void client::init() {
  status.store(ConnStatus::Connected, std::memory_order_release);
  info.localIP = hostPart(conn->LocalAddr());
  info.remoteIP = hostPart(conn->RemoteAddr());
  // Weakly: the client keeps the stream.
  conn->OnWriteFailure(weak_from_this());
  subMap.reset();
}

const std::shared_ptr<topics::Manager>& client::topicsMgr() const noexcept {
  return broker->topicsMgr;
}

asio::awaitable<void> client::readLoop(ClientPtr self) {
  // The loop keeps reading conn after Close, until the closed stream fails
  // the pending read.
  if (!self->conn || self->broker == nullptr) co_return;
  co_await readPasses(std::move(self), std::nullopt);
}

asio::awaitable<void> client::readPasses(ClientPtr self, std::optional<net::ReadResult> arrived) {
  client& c = *self;
  net::Stream& stream = *c.conn;
  const std::chrono::nanoseconds timeOut = readPeriod(c.info.keepalive);

  for (;;) {
    ReadPacketResult read;
    if (arrived) {
      // The waiting pass goes on: no new deadline, no second look at ctx.
      if (arrived->error) {
        read.error = Error(arrived->error);
      } else {
        c.reader.Commit(arrived->bytes);
        read = c.reader.Parse();
      }
      arrived.reset();
    } else {
      if (c.ctx.cancelled()) co_return;
      if (c.info.keepalive > 0) {
        if (const net::ErrorCode ec = stream.SetReadDeadline(net::Clock::now() + timeOut)) {
          logReadError("set read timeout error: ", Error(ec), c.info.clientID);
          co_return;
        }
      }
      read = c.reader.Parse();
    }
    while (!read.packet && !read.error) {
      const std::span<char> room = c.reader.Room();
      const net::ReadResult got = stream.TryRead(room);
      if (got.error) {
        read.error = Error(got.error);
        break;
      }
      if (got.bytes == 0) {
        // Nothing there yet: this task ends, and the read carries the loop on.
        stream.AsyncRead(room, self);
        co_return;
      }
      c.reader.Commit(got.bytes);
      read = c.reader.Parse();
    }
    const bool failed = static_cast<bool>(read.error);
    if (failed) logReadError("read packet error: ", read.error, c.info.clientID);
    // Named before the co_await (docs/architecture.md, coroutine rules).
    Message msg{self, failed ? DisconnectdPacket : std::move(read.packet)};
    co_await c.broker->SubmitWork(c.key(), std::move(msg));
    if (failed) co_return;
  }
}

asio::awaitable<void> ProcessMessage(Message msg) {
  if (!msg.packet) co_return;
  client& c = *msg.client;
  const mqtt::PacketType type = msg.packet->type();
  if (log.Enabled(logger::Level::Debug)) {
    log.Debug("Recv message:", {logger::String("message type", mqtt::TypeName(type)),
                                logger::String("ClientID", c.info.clientID)});
  }
  // The boundary of the worker's task: a handler that throws closes its
  // client, and the worker goes on with the next task.
  std::exception_ptr failure;
  try {
    switch (type) {
      case mqtt::PacketType::PINGREQ:
        co_await c.ProcessPing();
        break;
      case mqtt::PacketType::DISCONNECT:
        // A DISCONNECT from the peer discards the will; the read-error notice
        // keeps it for Close to publish.
        if (msg.packet != DisconnectdPacket) {
          c.info.willMsg.store(nullptr, std::memory_order_release);
        }
        co_await c.Close();
        break;
      // The codec's records are always of the type that their kind names.
      case mqtt::PacketType::PUBLISH:
        co_await c.ProcessPublish(std::static_pointer_cast<const mqtt::PublishPacket>(msg.packet));
        break;
      case mqtt::PacketType::SUBSCRIBE:
        co_await c.ProcessSubscribe(
            std::static_pointer_cast<const mqtt::SubscribePacket>(msg.packet));
        break;
      case mqtt::PacketType::UNSUBSCRIBE:
        co_await c.ProcessUnSubscribe(
            std::static_pointer_cast<const mqtt::UnsubscribePacket>(msg.packet));
        break;
      case mqtt::PacketType::CONNECT:
      case mqtt::PacketType::CONNACK:
      case mqtt::PacketType::PUBACK:
      case mqtt::PacketType::PUBREC:
      case mqtt::PacketType::PUBREL:
      case mqtt::PacketType::PUBCOMP:
      case mqtt::PacketType::SUBACK:
      case mqtt::PacketType::UNSUBACK:
      case mqtt::PacketType::PINGRESP:
        break;
      default:
        log.Info("Recv Unknow message.......", {logger::String("ClientID", c.info.clientID)});
        break;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logTaskFailure(failure, "worker", c.info.clientID);
    co_await c.Close();
  }
}

asio::awaitable<void> client::ProcessPing() {
  if (disconnected()) co_return;
  const mqtt::PingrespPacket resp;
  if (const Error err = co_await WriterPacket(&resp)) {
    log.Error("send PingResponse error, ",
              {logger::Err(err), logger::String("ClientID", info.clientID)});
  }
}

asio::awaitable<Error> client::WriterPacket(const mqtt::ControlPacket* packet) {
  if (packet == nullptr || disconnected()) co_return Error{};
  auto bytes = std::make_shared<std::string>();
  if (Error err = mqtt::Encode(*packet, *bytes)) co_return err;
  net::Bytes encoded = std::move(bytes);
  co_return co_await WriterPacket(std::move(encoded));
}

asio::awaitable<Error> client::WriterPacket(net::Bytes encoded) {
  if (!encoded || disconnected()) co_return Error{};
  if (!conn) {
    co_await Close();
    co_return Error("connect lost ....");
  }
  const net::ErrorCode ec = co_await conn->Write(std::move(encoded));
  if (!ec) co_return Error{};
  if (beginWriteClose(ec)) co_await finishClose();
  co_return Error(ec);
}

Error client::QueuePacket(net::Bytes encoded) {
  if (!encoded || disconnected()) return Error{};
  // A refusal is permanent and reaches WriteFailed, which closes the client.
  return Error(conn->Queue(std::move(encoded)));
}

void client::ReadDone(net::ReadResult result) {
  ClientPtr self = shared_from_this();
  const asio::any_io_executor executor = conn->executor();
  spawn(executor, readPasses(self, result), self);
}

void client::WriteFailed(const net::ErrorCode& ec) {
  if (beginWriteClose(ec)) spawn(conn->executor(), finishClose(), shared_from_this());
}

bool client::beginClose() noexcept {
  return status.exchange(ConnStatus::Disconnected, std::memory_order_acq_rel) !=
         ConnStatus::Disconnected;
}

bool client::beginWriteClose(const net::ErrorCode& ec) {
  // The peer stopped reading: its queue would only grow, so the client goes.
  std::string_view record;
  if (ec == asio::error::timed_out) {
    record = "write timed out, client closed";
  } else if (ec == asio::error::no_buffer_space) {
    record = "write queue full, client closed";
  } else {
    return false;
  }
  if (!beginClose()) return false;
  log.Warn(record, {logger::Err(Error(ec)), logger::String("ClientID", info.clientID)});
  return true;
}

asio::awaitable<void> client::Close() {
  if (beginClose()) co_await finishClose();
}

asio::awaitable<void> client::finishClose() {
  const ClientPtr self = shared_from_this();
  ctx.cancel();
  if (reportsEvents(*this)) co_await ReportEvent(*this, "disconnect");
  if (conn) conn->Close();
  broker->removeClient(*this);

  SubMap gone;
  {
    std::lock_guard lock(mu);
    if (subMap) gone.swap(*subMap);
    subMap.reset();
  }
  for (const auto& [topic, sub] : gone) {
    // A subscription that is already gone from the store needs nothing more.
    (void)topicsMgr()->Unsubscribe(topic, sub);
  }

  if (typ == ConnKind::CLIENT) {
    co_await broker->BroadcastUnSubscribe(*this, gone);
    co_await broker->OnlineOfflineNotification(info.clientID, false);
  }
  // Only when the peer did not send DISCONNECT, and at most once.
  if (const mqtt::PublishPtr will = info.willMsg.exchange(nullptr, std::memory_order_acq_rel)) {
    co_await broker->PublishMessage(*will);
  }
  if (typ == ConnKind::CLUSTER) co_await broker->ConnectToDiscovery();
  if (typ == ConnKind::REMOTE && route) {
    spawn(broker->io.next(), broker->connectRouter(route->remoteID(), route->remoteUrl),
          "connectRouter");
  }
}

}  // namespace zubrik::broker
