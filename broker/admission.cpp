// Connection admission: the CONNECT, the CONNACK, the registries of
// connections, and the hand-over to the connection's read loop.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "broker/broker.h"
#include "broker/events.h"
#include "broker/log.h"
#include "broker/tasks.h"
#include "logger/logger.h"
#include "platform/mqtt/codec.h"
#include "plugins/authhttp/http.h"

namespace zubrik::broker {

namespace {

// The CONNACK return code of a refused login.
constexpr std::uint8_t kNotAuthorized = 5;

// The will that a CONNECT registers, as the PUBLISH that Close publishes.
mqtt::PublishPtr willOf(const mqtt::ConnectPacket& connect) {
  if (!connect.willFlag) return nullptr;
  auto will = std::make_shared<mqtt::PublishPacket>();
  will->header.qos = connect.willQos;
  will->header.retain = connect.willRetain;
  will->header.dup = connect.header.dup;
  will->topicName = connect.willTopic;
  will->payload = connect.willMessage;
  will->messageID = 0;
  return will;
}

// Overwrites the CONNECT's password and lets it go. The login check is its
// only use: the secret must not live on in memory that is freed or kept.
void forgetPassword(mqtt::ConnectPacket& connect) {
  std::fill(connect.password.begin(), connect.password.end(), '\0');
  connect.password.clear();
  connect.password.shrink_to_fit();
}

// A login that the HTTP plugin does not allow: CONNACK "not authorised",
// written whole before the stream is closed. Nothing is logged here.
asio::awaitable<void> refuseLogin(net::Stream& conn) {
  mqtt::ConnackPacket refused;
  refused.sessionPresent = false;
  refused.returnCode = kNotAuthorized;
  auto bytes = std::make_shared<std::string>();
  if (!mqtt::Encode(refused, *bytes)) {
    net::Bytes encoded = std::move(bytes);
    // The stream is closed next whether or not the answer got out.
    (void)co_await conn.Write(std::move(encoded));
  }
  conn.Close();
}

}  // namespace

asio::awaitable<void> Broker::handleConnection(ConnKind typ, net::StreamPtr conn) {
  const ClientPtr cli = co_await admit(typ, std::move(conn));
  if (!cli) co_return;
  // The read loop runs on the thread of the client's worker, so that a
  // packet's way from the socket to the worker and back to the socket
  // crosses no thread; admit moved the stream there when it could. The loop
  // is a task of the client's own, and this task ends rather than wait for
  // it (an idle connection holds one coroutine frame less).
  const asio::any_io_executor executor = cli->conn->executor();
  spawn(executor, client::readLoop(cli), cli);
}

asio::awaitable<ClientPtr> Broker::admit(ConnKind typ, net::StreamPtr conn) {
  PacketReader reader;
  // No deadline: a peer that connects and sends nothing waits as long as
  // its connection stays open.
  ReadPacketResult first = co_await reader.Next(*conn, kMaxConnectRemainingLength);
  if (first.error) {
    log.Error("read connect packet error: ", {logger::Err(first.error)});
    conn->Close();
    co_return nullptr;
  }
  if (!first.packet) {
    log.Error("received nil packet");
    conn->Close();
    co_return nullptr;
  }
  if (first.packet->type() != mqtt::PacketType::CONNECT) {
    log.Error("received msg that was not Connect");
    conn->Close();
    co_return nullptr;
  }
  const auto connectPtr = std::static_pointer_cast<mqtt::ConnectPacket>(std::move(first.packet));
  mqtt::ConnectPacket& connect = *connectPtr;
  log.Info("reconnect connect from ", {logger::String("clientID", connect.clientIdentifier)});

  // Nothing of the CONNECT is validated: protocol name and level, reserved
  // flag and identifier come as they are (links from other nodes send an
  // empty protocol name and level 0).
  if (pluginAuthHTTP) {
    // Links from other nodes are asked about too, with the empty credentials
    // they carry, but go on whatever the answer.
    const bool allowed = co_await plugins::authhttp::CheckAuth(connect.clientIdentifier,
                                                               connect.username, connect.password);
    if (!allowed && typ == ConnKind::CLIENT) {
      co_await refuseLogin(*conn);
      co_return nullptr;
    }
  }
  forgetPassword(connect);

  auto cli = std::make_shared<client>(typ, this, conn);
  cli->info.clientID = connect.clientIdentifier;
  cli->info.username = connect.username;
  cli->info.keepalive = connect.keepalive;
  cli->info.willMsg.store(willOf(connect), std::memory_order_release);
  cli->reader = std::move(reader);
  cli->init();
  const text::SharedText& id = cli->info.clientID;

  if (const Error err = getSession(*cli, connect)) {
    log.Error("get session error: ", {logger::String("clientID", id)});
    conn->Close();
    co_return nullptr;
  }
  const text::SharedText& key = cli->key();
  // The key is held from before the CONNACK until the connection is filed:
  // look-up, closing of the older connection and store are one step per key,
  // and a client that has its CONNACK is filed before any later connection
  // with its key gets that far, so the later one always closes it and never
  // the other way round.
  Registry<client>& registry = typ == ConnKind::ROUTER ? routes : clients;
  KeyedLock::Guard guard = co_await registry.LockKey(key);
  // Session present stays 0 for every CONNECT: no subscription outlives its
  // connection, so a client that trusted a 1 would wait for messages that
  // never come instead of subscribing again.
  mqtt::ConnackPacket connack;
  connack.returnCode = 0;
  if (const Error err = co_await cli->WriterPacket(&connack)) {
    log.Error("send connack error, ", {logger::Err(err), logger::String("clientID", id)});
    conn->Close();
    co_return nullptr;
  }
  if (reportsEvents(*cli)) co_await ReportEvent(*cli, "connect");

  // Nothing is pending on the stream now and nobody else can reach it yet:
  // the moment to move it to its worker's thread. Should the move be
  // refused, the connection simply stays on this thread.
  if (const net::ErrorCode ec = conn->MoveTo(wpool->WorkerExecutor(key))) {
    log.Debug("connection stays on its accept thread",
              {logger::Err(Error(ec)), logger::String("clientID", id)});
  }

  if (const ClientPtr old = registry.Load(key)) {
    if (typ == ConnKind::ROUTER) {
      log.Warn("router exist, close old...");
    } else {
      log.Warn("client exist, close old...", {logger::String("clientID", id)});
    }
    co_await old->Close();
  }
  registry.Store(key, cli);
  // Still under the key's lock, so that subscribers see the older
  // connection's offline notice (and will) before this one's online notice,
  // and this one before that of any newer connection.
  if (typ == ConnKind::CLIENT) co_await OnlineOfflineNotification(id, true);
  guard.unlock();
  // A new link from another node learns every filter that this node's MQTT
  // clients hold already; later changes follow as they come.
  if (typ == ConnKind::ROUTER) co_await SendLocalSubsToRouter(*cli);
  co_return cli;
}

void Broker::removeClient(const client& c) {
  switch (c.typ) {
    case ConnKind::CLIENT:
      clients.DeleteIf(c.key(), &c);
      break;
    case ConnKind::ROUTER:
      routes.DeleteIf(c.key(), &c);
      break;
    case ConnKind::REMOTE:
      remotes.DeleteIf(c.key(), &c);
      break;
    default:  // CLUSTER: the router link is in no registry
      break;
  }
}

}  // namespace zubrik::broker
