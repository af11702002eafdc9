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
#include <unordered_set>

#include "broker/client.h"
#include "broker/cluster.h"
#include "broker/config.h"
#include "broker/listeners.h"
#include "broker/nodes.h"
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
using MessageQueue =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

// Exactly one per process, built by NewBroker and never released. Every field
// but `nodes` and the registries is set before any task starts and is only
// read afterwards (tests may set `clusterHooks` before they start any).
struct Broker {
  explicit Broker(net::IoThreads& io);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Launches the configured listeners, then, with a router configured, the
  // router-message task, and waits until the router link is up; then the
  // memory watch.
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
  asio::awaitable<void> handleConnection(ConnKind typ, net::StreamPtr conn);

  // Binds `cli` to its session for the CONNECT `req`; for an empty client
  // identifier it also sets the client's key to that of the fresh session.
  Error getSession(client& cli, mqtt::ConnectPacket& req);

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
  // when admission fails or the client's read loop is started (as
  // handleConnection).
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

  // Broker-made publishes (broker/notices.cpp). PublishMessage hands a QoS 0
  // copy of `packet` (DUP clear, RETAIN kept) to the connection of every
  // subscription whose filter matches its topic, every shared one and every
  // node link included, through a Delivery; it neither retains nor applies
  // the payload envelope or unwrapping.
  // The look-up takes the packet's own QoS, so a will of QoS 3 reaches
  // nobody. OnlineOfflineNotification publishes the connection notice of an
  // MQTT client. Never called with `mu` held.
  asio::awaitable<void> PublishMessage(const mqtt::PublishPacket& packet);
  asio::awaitable<void> OnlineOfflineNotification(std::string_view clientID, bool online);

  // The router link (broker/discovery.cpp). ConnectToDiscovery dials the
  // router until it answers, then brings up the link: CONNECT, INFO, read
  // loop, pings. processClusterInfo is the router-message task: it handles
  // every packet of the router link, in order, for the life of the process.
  asio::awaitable<void> ConnectToDiscovery();
  asio::awaitable<void> processClusterInfo();
  // Whether the node may still be dialled: not this broker, and named (by
  // identifier or address) in the node list.
  bool checkNodeExist(std::string_view remoteID, std::string_view remoteUrl);
  // Whether a REMOTE link to `remoteUrl` is up; such a link takes `remoteID`.
  bool CheckRemoteExist(const std::string& remoteID, std::string_view remoteUrl);

  // Links between nodes (broker/cluster.cpp). connectRouter dials another
  // node, with back-off, while the node list names it; one dial per address
  // runs at a time, a second one for the same address ends at once.
  asio::awaitable<void> connectRouter(std::string remoteID, std::string remoteUrl);
  // Writes a SUBSCRIBE or UNSUBSCRIBE to every ROUTER link.
  asio::awaitable<void> BroadcastSubOrUnsubMessage(
      std::shared_ptr<const mqtt::ControlPacket> packet);
  // A closing MQTT client lets go of the filters of its `subMap`; those that
  // no other MQTT client of this node holds leave the ROUTER links in one
  // UNSUBSCRIBE, after the client's earlier changes.
  asio::awaitable<void> BroadcastUnSubscribe(const client& from, const SubMap& subMap);
  // Writes one SUBSCRIBE with every MQTT client's filters to `link`.
  asio::awaitable<void> SendLocalSubsToRouter(client& link);
  // Writes `packet` to the ROUTER links whose far node is not `remoteID`.
  asio::awaitable<void> BroadcastInfoMessage(std::string_view remoteID,
                                             const mqtt::PublishPacket& packet);

  // An MQTT client's subscription changes on their way to the ROUTER links,
  // in the order in which its worker handled them: a SUBSCRIBE as received,
  // on a task of its own; of an UNSUBSCRIBE only the filters that no MQTT
  // client of this node holds any more.
  asio::awaitable<void> passOn(client& from, std::shared_ptr<const mqtt::SubscribePacket> packet);
  asio::awaitable<void> passOn(const client& from,
                               std::shared_ptr<const mqtt::UnsubscribePacket> packet);

  // How many MQTT clients of this node hold each filter, so that a filter
  // leaves the other nodes only with its last holder: one more, one less,
  // and whether any holds it.
  void holdFilter(std::string_view filter);
  void releaseFilter(std::string_view filter);
  bool filterHeld(std::string_view filter);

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
  NodesPtr nodes = std::make_shared<const NodeList>();  // the router's last list; under `mu`
  MessageQueue clusterPool;
  std::shared_ptr<topics::Manager> topicsMgr;
  std::shared_ptr<sessions::Manager> sessionMgr;
  bool pluginAuthHTTP = false;
  bool pluginKafka = false;

  // The io threads that run every task of the broker.
  net::IoThreads& io;
  // Dials, back-off sleeps and ping waits of the cluster links.
  ClusterHooks clusterHooks = SystemClusterHooks();

 private:
  // Builds a dialled link (CLUSTER or REMOTE) on `conn`, not yet started.
  ClientPtr newLink(ConnKind typ, net::StreamPtr conn, std::string clientID,
                    std::unique_ptr<struct route> far);
  // Starts a dialled link's read loop and then its ping task.
  static void startLink(const ClientPtr& link);
  // The turn of one MQTT client's subscription changes on the links: held
  // until a change is written to every link; asked in the order of changes.
  asio::awaitable<KeyedLock::Guard> passOnTurn(text::SharedText clientID) {
    co_return co_await passOnOrder.Lock(std::move(clientID));
  }
  // Reads and answers the CONNECT and files the connection; null when
  // admission failed (the connection is closed then).
  asio::awaitable<ClientPtr> admit(ConnKind typ, net::StreamPtr conn);
  // Accepts connections with `accept` for the life of the process, each
  // handed to handleConnection with `typ` on a task of its own.
  asio::awaitable<void> serve(AcceptNext accept, ConnKind typ);

  std::mutex holdersMu_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> holders_;
  std::mutex dialsMu_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> dials_;  // addresses being dialled
  KeyedLock passOnOrder;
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
