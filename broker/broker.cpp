#include "broker/broker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <utility>

#include "broker/comm.h"
#include "broker/log.h"
#include "broker/memory.h"
#include "broker/tasks.h"
#include "broker/tls_config.h"
#include "logger/logger.h"
#include "plugins/authhttp/http.h"
#include "plugins/kafka/kafka.h"

namespace zubrik::broker {

namespace {

// How often the memory watch looks at the host's memory.
constexpr std::chrono::seconds kStatePeriod{30};

// The plugin names of config.Plugins, matched exactly; others are skipped.
constexpr std::string_view kPluginKafka = "kafka";
constexpr std::string_view kPluginAuthHTTP = "authhttp";

}  // namespace

Broker::Broker(net::IoThreads& io) : clusterPool(io.executor(0), 0), io(io) {}

Result<BrokerPtr> NewBroker(Config config, net::IoThreads& io) {
  auto b = std::make_unique<Broker>(io);
  Result<std::string> id = GenUniqueId();
  if (id.error) return {nullptr, id.error};
  b->id = std::move(id.value);
  b->config = std::move(config);
  b->wpool = pool::WorkerPool::New(
      b->config.Worker, io.executors(),
      [](const std::exception_ptr& failure) { logTaskFailure(failure, "worker"); });

  Result<std::shared_ptr<topics::Manager>> topicsMgr = topics::NewManager("mem");
  if (topicsMgr.error) {
    log.Error("new topic manager error", {logger::Err(topicsMgr.error)});
    return {nullptr, topicsMgr.error};
  }
  b->topicsMgr = std::move(topicsMgr.value);

  Result<std::shared_ptr<sessions::Manager>> sessionMgr = sessions::NewManager("mem");
  if (sessionMgr.error) {
    log.Error("new session manager error", {logger::Err(sessionMgr.error)});
    return {nullptr, sessionMgr.error};
  }
  b->sessionMgr = std::move(sessionMgr.value);

  if (!b->config.TlsPort.empty()) {
    Result<net::TlsConfigPtr> tlsConfig = NewTLSConfig(b->config.TlsInfo);
    if (tlsConfig.error) {
      log.Error("new tlsConfig error", {logger::Err(tlsConfig.error)});
      return {nullptr, tlsConfig.error};
    }
    b->tlsConfig = std::move(tlsConfig.value);
  }
  for (const std::string& name : b->config.Plugins) {
    if (name == kPluginKafka) {
      plugins::kafka::Init();
      b->pluginKafka = true;
    } else if (name == kPluginAuthHTTP) {
      plugins::authhttp::Init();
      b->pluginAuthHTTP = true;
    }
  }
  return {std::move(b), Error{}};
}

void Broker::Start() {
  if (!config.Port.empty()) spawn(io.next(), StartClientListening(false), "StartClientListening");
  if (!config.Cluster.Port.empty()) {
    spawn(io.next(), StartClusterListening(), "StartClusterListening");
  }
  if (!config.WsPort.empty()) {
    spawn(io.next(), StartWebsocketListening(), "StartWebsocketListening");
  }
  if (!config.TlsPort.empty()) spawn(io.next(), StartClientListening(true), "StartClientListening");
  if (!config.Router.empty()) {
    spawn(io.next(), processClusterInfo(), "processClusterInfo");
    // The calling thread waits until the router link is up, however long
    // that takes; the listeners serve meanwhile.
    asio::co_spawn(io.next(), ConnectToDiscovery(), asio::use_future).get();
  }
  spawn(io.next(), StateMonitor(), "StateMonitor");
  if (config.Debug) startPProf();
}

asio::awaitable<void> Broker::SubmitWork(std::string_view key, Message msg) {
  if (msg.client->typ == ConnKind::CLUSTER) {
    // The queue is never closed, so the hand-off cannot fail.
    (void)co_await clusterPool.async_send(boost::system::error_code{}, std::move(msg),
                                          asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // Named before the co_await (docs/architecture.md, coroutine rules).
  pool::Task task = [m = std::move(msg)]() mutable { return ProcessMessage(std::move(m)); };
  co_await wpool->Submit(key, std::move(task));
}

asio::awaitable<void> Broker::StateMonitor() {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto tick = std::chrono::steady_clock::now();
  for (;;) {
    tick += kStatePeriod;
    ticker.expires_at(tick);
    (void)co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    const Result<double> used = hostMemoryUsedPercent();
    if (used.error) continue;  // this tick does nothing; the next one reads again
    if (used.value > kMemoryReleasePercent) releaseFreeMemory();
  }
}

int waitForSignal() {
  asio::io_context context;
  asio::signal_set signals(context, SIGINT);
  int received = 0;
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (!ec) received = signal;
  });
  context.run();
  boost::system::error_code ignored;
  signals.clear(ignored);
  return received;
}

std::string_view SignalName(int signal) { return signal == SIGINT ? "interrupt" : "signal"; }

}  // namespace zubrik::broker
