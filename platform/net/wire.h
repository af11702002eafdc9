// A connected socket, plain or under TLS (server side), driven without
// waiting: a send or a receive never blocks, and waiting for the socket is a
// step of its own. The HTTP server and the WebSocket stream run on it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/socket_base.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/net/stream.h"
#include "platform/net/tcp.h"

namespace zubrik::net {

// TLS server settings that a Wire shares with every other Wire of its
// server.
using TlsContext = std::shared_ptr<SSL_CTX>;

// The modes that a Wire's TLS sends rely on (see Send), and the release of
// a connection's buffers while it is idle: for every context a Wire runs on.
void SetWireModes(SSL_CTX* ctx);

// Loads one certificate chain and its key from PEM files, with the TLS
// library's defaults otherwise: no lowest version beyond its own, no client
// certificates. An encrypted key fails; it never asks for a pass phrase.
Result<TlsContext> NewServerTlsContext(const std::string& certFile, const std::string& keyFile);

// Threading: Send may be called from any thread, one caller at a time;
// everything else runs on executor(). Receive and Send may overlap.
class Wire {
 public:
  explicit Wire(TcpSocket socket);                // plain
  Wire(TcpSocket socket, const TlsContext& tls);  // TLS; Handshake first
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool tls() const noexcept { return ssl_ != nullptr || sslFailed_; }
  TcpExecutor executor() const { return const_cast<TcpSocket&>(socket_).get_executor(); }
  TcpSocket& socket() noexcept { return socket_; }

  // The TLS server handshake, with no time limit; plain: nothing to do.
  asio::awaitable<ErrorCode> Handshake();
  // One step of it that does not wait: true once the handshake is done,
  // false with `error` empty while it waits for the socket (WaitReadable
  // waits for the right event).
  bool TryHandshake(ErrorCode& error);
  bool Handshaken() const;

  // Hands as much of `buffers` to the kernel as it takes now and returns the
  // count taken; 0 without an error when it would have to wait. Under TLS
  // the bytes go out a record at a time: a record that had to wait is with
  // the TLS layer already, so the next send must begin with the bytes that
  // follow those taken and offer at least as many as were left (SendPending
  // says so until then).
  std::size_t Send(std::span<const asio::const_buffer> buffers, ErrorCode& error);
  bool SendPending() const noexcept { return retryBytes_ != 0; }

  // Takes what has arrived without waiting: bytes, eof, an error, or nothing
  // (no error, 0 bytes) yet. Under TLS also what the TLS layer holds already.
  ReadResult Receive(std::span<char> buffer);
  // True when the TLS layer holds bytes read from the socket (plaintext, or
  // records still to decrypt), which no wait on the socket would announce.
  bool Buffered() const;

  // Completes once Receive may find something (or Send may take bytes).
  template <class Token>
  auto WaitReadable(Token&& token) {
    return socket_.async_wait(
        readWantsWrite_ ? asio::socket_base::wait_write : asio::socket_base::wait_read,
        std::forward<Token>(token));
  }
  template <class Token>
  auto WaitWritable(Token&& token) {
    return socket_.async_wait(asio::socket_base::wait_write, std::forward<Token>(token));
  }

  // Moves the socket to another io thread's context; only while nothing
  // waits on it.
  ErrorCode MoveTo(const TcpExecutor& target);

  // Under TLS one attempt at the close notice, then the socket is closed.
  // Sends and receives fail from then on.
  void Close();

 private:
  // Why no send or receive may run, or nothing.
  ErrorCode Refusal() const;

  TcpSocket socket_;
  const int fd_;
  SSL* ssl_ = nullptr;
  bool sslFailed_ = false;  // TLS was asked for and could not be set up
  // Guards ssl_ and the TLS state below: the reader and a sender may call
  // into it at once.
  mutable std::mutex sslMu_;
  std::size_t retryBytes_ = 0;  // a TLS send had to wait with this many bytes
  bool fatal_ = false;          // the TLS connection failed for good
  bool readWantsWrite_ = false;
};

// Sends all of `bytes`, waiting for the socket as needed.
asio::awaitable<ErrorCode> SendAll(Wire& wire, std::string_view bytes);

// Reads at least one byte into `buffer`, waiting as needed.
asio::awaitable<ReadResult> ReceiveSome(Wire& wire, std::span<char> buffer);

}  // namespace zubrik::net
