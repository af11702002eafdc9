// One connection of any kind (MQTT client, link from or to another node,
// link to the router): its record, its read loop, the dispatch of its packets
// on its worker, the single write path and the closing sequence.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "broker/packet_reader.h"
#include "lib/sessions/session.h"
#include "lib/topics/topics.h"
#include "platform/error/error.h"
#include "platform/mqtt/packets.h"
#include "platform/net/stream.h"
#include "platform/text/shared_text.h"

namespace zubrik::broker {

namespace asio = boost::asio;

class Alarm;
struct Broker;
struct subscription;

// A connection's subscriptions, filter to subscription.
using SubMap =
    std::unordered_map<std::string, std::shared_ptr<subscription>, text::TextHash, std::equal_to<>>;

// Connection kinds (`client::typ`).
enum class ConnKind : std::uint8_t {
  CLIENT = 0,   // an MQTT client on the client, TLS or WebSocket port
  ROUTER = 1,   // a link that another node opened to this node's cluster port
  REMOTE = 2,   // a link that this node dialled to another node
  CLUSTER = 3,  // this node's link to the router
};

// Connection status (`client::status`): ConnStatus{} (0) while the record is
// being built.
enum class ConnStatus : std::uint8_t {
  Connected = 1,
  Disconnected = 2,
};

// The facts of a connection's CONNECT. Its password is not among them: it
// serves the login check alone and is forgotten right after.
struct info {
  // The CONNECT's own texts, shared with the registry and the session store.
  text::SharedText clientID;
  text::SharedText username;
  std::uint16_t keepalive = 0;  // seconds
  // The will, published by Close when the connection ends without a
  // DISCONNECT from the peer. Cleared on the client's worker when the peer
  // sends DISCONNECT and taken by Close wherever that runs, hence atomic;
  // taking it with exchange publishes it at most once.
  std::atomic<mqtt::PublishPtr> willMsg;
  // The local and remote address up to their first ':'. Views into the
  // texts that the connection keeps, which lives as long as this record.
  std::string_view localIP;
  std::string_view remoteIP;
};

// The far node of a link that this node dialled. The router's node list may
// file the link under a new identifier while the link's closing task reads
// it, hence the lock; the address never changes.
struct route {
  route(std::string id, std::string url) : remoteUrl(std::move(url)), remoteID_(std::move(id)) {}

  std::string remoteID() const {
    std::lock_guard lock(mu_);
    return remoteID_;
  }
  void setRemoteID(std::string id) {
    std::lock_guard lock(mu_);
    remoteID_ = std::move(id);
  }

  const std::string remoteUrl;  // its cluster address, host:port

 private:
  mutable std::mutex mu_;
  std::string remoteID_;  // the far node's broker identifier
};

// Stops the connection's own tasks (its read loop, a dialled link's ping
// task), which look at it before each step; a task that sleeps meanwhile
// sleeps on the token's alarm, which cancel rings.
class CancelToken {
 public:
  void cancel() noexcept;
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

  // Gives the token the alarm that cancel rings. Set once, before any task
  // that may cancel the token starts.
  void setAlarm(std::shared_ptr<Alarm> alarm) noexcept { alarm_ = std::move(alarm); }
  Alarm* alarm() const noexcept { return alarm_.get(); }

 private:
  std::atomic<bool> cancelled_{false};
  std::shared_ptr<Alarm> alarm_;
};

struct client;
using ClientPtr = std::shared_ptr<client>;

// Lifetime: a client lives in a std::shared_ptr held by every task that uses
// it, by its registry entry and, through the subscriptions of `subMap`, by the
// topic store. Close takes the subscriptions out of the store and empties
// `subMap`, which also breaks the cycle client -> subMap -> subscription ->
// client.
// The client is its stream's reader and write-failure listener: a pending
// read holds the client itself, not a boxed handler around it.
struct client : std::enable_shared_from_this<client>,
                public net::ReadListener,
                public net::WriteFailureListener {
  client(ConnKind typ, Broker* broker, net::StreamPtr conn) noexcept
      : typ(typ), broker(broker), conn(std::move(conn)) {}
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // The read that a pass left waiting has come: the loop goes on.
  void ReadDone(net::ReadResult result) override;
  // The connection's write side failed with nobody waiting for the result.
  void WriteFailed(const net::ErrorCode& ec) override;

  // Called once, after typ, broker, conn, info (and for a dialled node link,
  // route) are set and before anything else uses the record.
  void init();

  // The connection's read loop: reads packets and hands each, in order, to the
  // client's worker until the client is cancelled or a read fails; a failed
  // read hands over DisconnectdPacket instead. Runs on conn's executor. It
  // takes the client it runs for, so that the loop holds it from the moment
  // the coroutine is made, also when it is spawned to start later. Returns
  // once the loop has to wait for bytes: a quiet connection waits without a
  // coroutine frame, and the read that ends the wait carries the loop on in
  // a task of its own.
  static asio::awaitable<void> readLoop(ClientPtr self);

  // Answers a PINGREQ.
  asio::awaitable<void> ProcessPing();

  // A dialled link (broker/info.cpp): the cluster CONNECT, the INFO message
  // on the router link, and the ping task, which writes a PINGREQ every 50 s
  // until the link is cancelled. The ping task takes the link it runs for,
  // as the read loop does.
  asio::awaitable<void> SendConnect();
  asio::awaitable<void> SendInfo();
  static asio::awaitable<void> StartPing(ClientPtr self);

  // The router's node list, read on the router link (broker/discovery.cpp).
  asio::awaitable<void> ProcessInfo(const mqtt::PublishPacket& packet);

  // One received PUBLISH: the access check, the acknowledgement by its QoS,
  // the retained store and a new QoS 0 copy to every matching subscription
  // (broker/publish.cpp).
  asio::awaitable<void> ProcessPublish(mqtt::PublishPtr packet);
  // One received SUBSCRIBE or UNSUBSCRIBE: the subscriptions, the answer and,
  // after a SUBACK, the matching retained messages (broker/subscribe.cpp).
  asio::awaitable<void> ProcessSubscribe(std::shared_ptr<const mqtt::SubscribePacket> packet);
  asio::awaitable<void> ProcessUnSubscribe(std::shared_ptr<const mqtt::UnsubscribePacket> packet);

  // The single write path. Writes one whole packet after every packet handed
  // over before it; the result is the result of writing that packet. A closed
  // client, or no packet, writes nothing and succeeds. A client without a
  // connection is closed and gets "connect lost ....".
  asio::awaitable<Error> WriterPacket(const mqtt::ControlPacket* packet);
  // The same for a packet already encoded, whose bytes may be shared among
  // many connections.
  asio::awaitable<Error> WriterPacket(net::Bytes encoded);
  // The write path for a task that serves another connection (a routed copy,
  // a broker-made publish): hands the packet to this connection's write
  // queue and returns at once, so that no task ever waits for another
  // connection's peer. Success means the copy was taken, to be sent in order
  // by the connection itself; an error means it was refused because the
  // connection failed or closed, or because its queue would pass its byte
  // limit, in which case the client is closed ("write queue full, client
  // closed"). A client whose queue makes no progress for the write time
  // limit is closed by its connection ("write timed out, client closed").
  Error QueuePacket(net::Bytes encoded);

  // Closes the client; only the first call does anything, however many tasks
  // race to close it.
  asio::awaitable<void> Close();

  bool disconnected() const noexcept {
    return status.load(std::memory_order_acquire) == ConnStatus::Disconnected;
  }

  // The key that files the connection in its registry and picks its worker:
  // the client identifier, or for a client that sent an empty one the fresh
  // key of its session record, so that such clients never replace one
  // another. Notices, logs and plugin events keep the identifier as sent.
  const text::SharedText& key() const noexcept {
    return anonymousKey.empty() ? info.clientID : anonymousKey;
  }

  // The scratch lists of the connection's own task: `subs` and `qoss` of
  // the subscriber look-up for each PUBLISH it sends, `rmsgs` of the
  // retained look-up for each SUBSCRIBE. Made by the first PUBLISH or
  // SUBSCRIBE, so that a connection that only waits carries one pointer for
  // them.
  struct Scratch {
    std::vector<topics::Subscriber> subs;
    std::vector<std::uint8_t> qoss;
    std::vector<mqtt::PublishPtr> rmsgs;
  };
  Scratch& scratch() {
    if (!scratch_) scratch_ = std::make_unique<Scratch>();
    return *scratch_;
  }

  // The broker's topic store.
  const std::shared_ptr<topics::Manager>& topicsMgr() const noexcept;

  const ConnKind typ;
  // Set by init, read by every task; next to `typ`, where it costs no padding.
  std::atomic<ConnStatus> status{};
  // Guards `subMap`, and the subscriber look-up that fills `subs` and
  // `qoss`; held only around short sections that never suspend. Writes need
  // no lock: the connection's write queue keeps packets whole and in order.
  // A handler adds to `subMap` (and to the topic store) under `mu` and only
  // while the client is not disconnected; Close marks the client
  // Disconnected before it empties `subMap` under `mu`, so no subscription is
  // added behind its back. Lock order: `mu` before the topic store's locks;
  // never two clients' `mu` at once.
  std::mutex mu;
  Broker* const broker;
  // Set when the record is built and never reassigned, so that writers on
  // other tasks read it without a lock; Close closes the stream, which fails
  // every later read and write on it.
  const net::StreamPtr conn;
  struct info info;
  // Set while the connection is bound to its session, and only for an empty
  // client identifier (see key()).
  text::SharedText anonymousKey;
  // Only a link that this node dialled has a far node; the other kinds,
  // nearly every connection, carry none.
  std::unique_ptr<struct route> route;
  CancelToken ctx;
  std::shared_ptr<sessions::Session> session;
  // Made with the first subscription and dropped with the last, so that a
  // connection without any carries one null pointer.
  std::unique_ptr<SubMap> subMap;

  // Bytes read from conn but not yet parsed; admission hands over what
  // followed the CONNECT.
  PacketReader reader;

 private:
  std::unique_ptr<Scratch> scratch_;

  // Passes of the read loop until one has to wait; `arrived` is the result
  // of the read that the pass left waiting, when it carries the loop on.
  static asio::awaitable<void> readPasses(ClientPtr self, std::optional<net::ReadResult> arrived);
  // Retaining and delivery of a PUBLISH that ProcessPublish let through.
  asio::awaitable<void> ProcessPublishMessage(const mqtt::PublishPtr& packet);
  // Marks the client Disconnected; true only for the call that did so.
  bool beginClose() noexcept;
  // beginClose for a failure of the connection's write side that only
  // closing ends (no progress, queue full), logged by the call that starts
  // the close; false for other errors, which the read loop sees.
  bool beginWriteClose(const net::ErrorCode& ec);
  // The rest of the closing sequence, run once by that call.
  asio::awaitable<void> finishClose();
};

// One received packet and the connection it came from: the unit of work of
// the worker pool and of the router-message task.
struct Message {
  ClientPtr client;
  mqtt::PacketPtr packet;
};

// The read-error notice: a Message whose packet is this very object tells the
// worker that the connection's read failed. Never written, never changed.
extern const mqtt::PacketPtr DisconnectdPacket;

// Handles one Message on the client's worker (or the router-message task).
asio::awaitable<void> ProcessMessage(Message msg);

}  // namespace zubrik::broker
