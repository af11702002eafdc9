// The WebSocket listener and the profiling server: both serve the process's
// one table of HTTP handlers.
#include <string>
#include <utility>

#include "broker/broker.h"
#include "broker/log.h"
#include "broker/tasks.h"
#include "logger/logger.h"
#include "platform/net/http.h"
#include "platform/net/websocket.h"

namespace zubrik::broker {

namespace {

// Where the profiling server listens: every local address.
constexpr std::string_view kPProfAddress = ":10060";

asio::awaitable<void> servePProf(net::IoThreads& io) {
  // Port taken or the like: the broker runs on without the pages.
  (void)co_await net::http::ListenAndServe(io, kPProfAddress, nullptr,
                                           net::http::DefaultHandlers());
}

}  // namespace

asio::awaitable<void> Broker::StartWebsocketListening() {
  const std::string hp = ":" + config.WsPort;
  log.Info("Start Websocket Listener on:",
           {logger::String("hp", hp), logger::String("path", config.WsPath)});
  net::http::Handlers& handlers = net::http::DefaultHandlers();
  // Stays registered whatever follows, so that it answers on the profiling
  // server too.
  Error err = handlers.Handle(config.WsPath, net::ws::Handler([this](net::StreamPtr ws) {
                                return wsHandler(std::move(ws));
                              }));
  net::TlsContext tls;
  if (!err && config.WsTLS) {
    Result<net::TlsContext> loaded =
        net::NewServerTlsContext(config.TlsInfo.CertFile, config.TlsInfo.KeyFile);
    err = std::move(loaded.error);
    tls = std::move(loaded.value);
  }
  if (!err) err = co_await net::http::ListenAndServe(io, hp, std::move(tls), handlers);
  log.Error("ListenAndServe:" + err.text());
}

asio::awaitable<void> Broker::wsHandler(net::StreamPtr ws) {
  co_await handleConnection(ConnKind::CLIENT, std::move(ws));
}

void Broker::startPProf() { spawn(io.next(), servePProf(io), "servePProf"); }

}  // namespace zubrik::broker
