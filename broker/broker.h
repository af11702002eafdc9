// The broker object: owns every broker-wide piece of state for the life of
// the process, starts the long-running tasks and hands each received packet
// to the task that handles it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "broker/client.h"
#include "broker/config.h"
#include "broker/listeners.h"
#include "broker/registry.h"
#include "lib/sessions/sessions.h"
#include "lib/topics/topics.h"
#include "platform/error/error.h"
#include "platform/mqtt/packets.h"
#include "platform/net/io_threads.h"
#include "platform/net/stream.h"
#include "platform/net/tcp.h"
#include "platform/net/tls.h"
#include "pool/fixpool.h"

namespace zubrik::broker {

namespace asio = boost::asio;

// The unbuffered queue to the router-message task.
using MessageQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

// Exactly one per process, built by NewBroker and never released. Every field
// but `nodes` and the registries is set before any task starts and is only
// read afterwards.
struct Broker {
  explicit Broker(net::IoThreads& io);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Launches the configured listeners and the memory watch; returns at once.
  void Start();

  // Hands `msg` to the task that handles it and returns once that task has
  // taken it: the router-message task for the router link, otherwise the
  // worker that `key` (the client's key()) selects. Never call it from a
  // worker.
  asio::awaitable<void> SubmitWork(std::string_view key, Message msg);

  // Admits one accepted connection of kind `typ` (CLIENT or ROUTER): reads
  // its CONNECT, answers CONNACK, files it and then starts its read loop on
  // the stream's executor as a task of its own. Returns when admission
  // fails or the read loop is started. (A transport whose server closes the
  // connection when this returns must keep it open until the client closes.)
  asio::awaitable<void> handleConnection(int typ, net::StreamPtr conn);

  // Binds `cli` to its session for the CONNECT `req`; for an empty client
  // identifier it also sets the client's key to that of the fresh session.
  Error getSession(client& cli, const std::shared_ptr<mqtt::ConnectPacket>& req);

  // Takes `c` out of the registry of its kind, but only while the entry
  // there is still `c` (a newer connection with the same key may have
  // replaced it).
  void removeClient(const client& c);

  // The client listener, over TCP or (with `Tls`) over TLS with
  // `tlsConfig`, and the cluster listener. Each returns only when its socket
  // cannot be opened.
  asio::awaitable<void> StartClientListening(bool Tls);
  asio::awaitable<void> StartClusterListening();

  // The WebSocket listener (broker/websocket.cpp): registers wsHandler under
  // WsPath in the process's handler table and serves that table on
  // ":" + WsPort, HTTPS when WsTLS; returns when the server fails.
  asio::awaitable<void> StartWebsocketListening();
  // Admits one accepted WebSocket connection as an MQTT client; returns
  // when admission and, on this task, its read loop have ended.
  asio::awaitable<void> wsHandler(net::StreamPtr ws);

  // Serves the process's handler table, the profiling pages among them, on
  // port 10060 on a task of its own; a failure ends that task silently.
  void startPProf();

  // A TLS handshake of its own on `conn`, an accepted TLS connection whose
  // handshake has not run, within DEFAULT_TLS_TIMEOUT: true when it
  // completed. (The listeners leave the handshake to the first read.)
  asio::awaitable<bool> Handshake(std::shared_ptr<net::TlsStream> conn);

  // The memory watch: every 30 s, asks the allocator to return freed memory
  // to the system when more than 75 % of the host's memory is in use.
  asio::awaitable<void> StateMonitor();

  // Broker-made publishes (broker/notices.cpp). PublishMessage writes a QoS 0
  // copy of `packet` (DUP clear, RETAIN kept) to the connection of every
  // subscription whose filter matches its topic, every shared one and every
  // node link included; it neither retains nor applies the payload envelope.
  // The look-up takes the packet's own QoS, so a will of QoS 3 reaches
  // nobody. OnlineOfflineNotification publishes the connection notice of an
  // MQTT client. Never called with `mu` held.
  asio::awaitable<void> PublishMessage(const mqtt::PublishPacket& packet);
  asio::awaitable<void> OnlineOfflineNotification(std::string_view clientID, bool online);

  // Cluster links. A node without a router holds no links, so for now there
  // is nothing to pass on, withdraw or re-dial.
  asio::awaitable<void> BroadcastSubOrUnsubMessage(std::shared_ptr<const mqtt::ControlPacket> packet);
  asio::awaitable<void> BroadcastUnSubscribe(const SubMap& subMap);
  asio::awaitable<void> ConnectToDiscovery();
  asio::awaitable<void> connectRouter(std::string remoteID, std::string remoteUrl);

  std::string id;
  // The broker lock: serialises the subscriber look-ups of broker-made
  // publishes and the walk over a new node list. Never held across co_await.
  std::mutex mu;
  Config config;
  net::TlsConfigPtr tlsConfig;  // only when TlsPort is set
  std::shared_ptr<pool::WorkerPool> wpool;
  Registry<client> clients;  // CLIENT connections by client identifier
  Registry<client> routes;   // ROUTER links by the identifier of their CONNECT
  Registry<client> remotes;  // REMOTE links by their own identifier
  std::unordered_map<std::string, std::string> nodes;  // broker id -> address; under `mu`
  MessageQueue clusterPool;
  std::shared_ptr<topics::Manager> topicsMgr;
  std::shared_ptr<sessions::Manager> sessionMgr;
  bool pluginAuthHTTP = false;
  bool pluginKafka = false;

  // The io threads that run every task of the broker.
  net::IoThreads& io;

 private:
  // Reads and answers the CONNECT and files the connection; null when
  // admission failed (the connection is closed then).
  asio::awaitable<ClientPtr> admit(int typ, net::StreamPtr conn);
  // Accepts connections with `accept` for the life of the process, each
  // handed to handleConnection with `typ` on a task of its own.
  asio::awaitable<void> serve(AcceptNext accept, int typ);
};

using BrokerPtr = std::unique_ptr<Broker>;

// Builds the broker: a fresh identifier, the worker pool (its workers start at
// once), the "mem" topic and session stores, and the TLS settings when a TLS
// port is set. `io` must outlive the broker.
Result<BrokerPtr> NewBroker(Config config, net::IoThreads& io);

// The end of Broker::Handshake's time limit: closes `conn` when its
// handshake has not completed (and does nothing without a connection).
void TlsTimeout(const std::shared_ptr<net::TlsStream>& conn);

// Waits until SIGINT arrives and returns it; only that signal is handled.
int waitForSignal();

// The name of a signal as the closing line writes it ("interrupt").
std::string_view SignalName(int signal);

}  // namespace zubrik::broker
