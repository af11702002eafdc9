// The client listeners (TCP and TLS) and the cluster listener.
#include "broker/listeners.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>

#include "broker/broker.h"
#include "broker/log.h"
#include "broker/tasks.h"
#include "logger/logger.h"

namespace zubrik::broker {

asio::awaitable<void> acceptLoop(AcceptHooks hooks) {
  std::chrono::milliseconds tmpDelay = ACCEPT_START_SLEEP;
  for (;;) {
    net::AcceptResult accepted = co_await hooks.accept();
    if (!accepted.error) {
      hooks.serve(std::move(accepted.stream));
      tmpDelay = ACCEPT_MIN_SLEEP;
      continue;
    }
    const Error err(accepted.error);
    if (net::IsTemporaryAcceptError(accepted.error)) {
      log.Error("Temporary Client Accept Error(%v), sleeping %dms",
                {logger::Err(err), logger::Duration("sleeping", tmpDelay)});
      co_await hooks.sleep(tmpDelay);
      tmpDelay = std::min(tmpDelay * 2, ACCEPT_MAX_SLEEP);
      continue;
    }
    log.Error("Accept error: %v", {logger::Err(err)});
    // Such a failure lasts (no descriptors or memory left system-wide):
    // accepting again at once would spin on this io thread.
    co_await hooks.sleep(ACCEPT_MIN_SLEEP);
  }
}

asio::awaitable<void> Broker::serve(AcceptNext accept, ConnKind typ) {
  AcceptHooks hooks{
      .accept = std::move(accept),
      .serve =
          [this, typ](net::StreamPtr stream) {
            const asio::any_io_executor executor = stream->executor();
            net::StreamPtr owner = stream;
            spawn(executor, handleConnection(typ, std::move(stream)), std::move(owner));
          },
      .sleep = [](std::chrono::milliseconds delay) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      },
  };
  co_await acceptLoop(std::move(hooks));
}

asio::awaitable<void> Broker::StartClientListening(bool Tls) {
  const std::string& host = Tls ? config.TlsHost : config.Host;
  const std::string& port = Tls ? config.TlsPort : config.Port;
  const std::string hp = host + ":" + port;
  Result<net::AcceptorPtr> listened =
      co_await net::Listen(co_await asio::this_coro::executor, host, port);
  log.Info(Tls ? "Start TLS Listening client on " : "Start Listening client on ",
           {logger::String("hp", hp)});
  if (listened.error) {
    log.Error("Error listening on ", {logger::Err(listened.error)});
    co_return;
  }
  net::TcpAcceptor& acceptor = *listened.value;
  // The TLS handshake is left to the stream's first read, admission's read
  // of the CONNECT: the accept loop never waits for a client. Named before
  // the co_await (docs/architecture.md, coroutine rules).
  AcceptNext accept = [this, &acceptor] { return acceptor.Accept(io.next()); };
  if (Tls) accept = [this, &acceptor] { return net::AcceptTls(acceptor, *tlsConfig, io.next()); };
  co_await serve(std::move(accept), ConnKind::CLIENT);
}

asio::awaitable<void> Broker::StartClusterListening() {
  const std::string hp = config.Cluster.Host + ":" + config.Cluster.Port;
  log.Info("Start Listening cluster on ", {logger::String("hp", hp)});
  Result<net::AcceptorPtr> listened = co_await net::Listen(
      co_await asio::this_coro::executor, config.Cluster.Host, config.Cluster.Port);
  if (listened.error) {
    log.Error("Error listening on ", {logger::Err(listened.error)});
    co_return;
  }
  net::TcpAcceptor& acceptor = *listened.value;
  AcceptNext accept = [this, &acceptor] { return acceptor.Accept(io.next()); };
  co_await serve(std::move(accept), ConnKind::ROUTER);
}

asio::awaitable<bool> Broker::Handshake(std::shared_ptr<net::TlsStream> conn) {
  auto timer = std::make_shared<asio::steady_timer>(conn->executor(), DEFAULT_TLS_TIMEOUT);
  // Left to run after a handshake that completes: it then finds nothing to do.
  timer->async_wait([timer, conn](const net::ErrorCode&) { TlsTimeout(conn); });
  if (const net::ErrorCode ec = conn->SetReadDeadline(net::Clock::now() + DEFAULT_TLS_TIMEOUT)) {
    log.Error("TLS handshake error, ", {logger::Err(Error(ec))});
    co_return false;
  }
  if (const net::ErrorCode ec = co_await conn->Handshake()) {
    log.Error("TLS handshake error, ", {logger::Err(Error(ec))});
    co_return false;
  }
  conn->ClearReadDeadline();
  co_return true;
}

void TlsTimeout(const std::shared_ptr<net::TlsStream>& conn) {
  if (!conn || conn->HandshakeComplete()) return;
  log.Error("TLS handshake timeout");
  conn->Close();
}

}  // namespace zubrik::broker
