// TLS: the server settings of the TLS listener, and the TLS stream over an
// accepted TCP socket.
//
// OpenSSL runs straight on the socket's descriptor through a Wire, with one
// short lock around its calls: a writer on any thread hands bytes to the
// kernel at once (as on TCP), and the stream moves between io threads like a
// TCP stream. The TLS layer writes with write(), so the process must ignore
// SIGPIPE (see IgnoreSigpipe).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/stream.h"
#include "platform/net/stream_base.h"
#include "platform/net/tcp.h"
#include "platform/net/wire.h"

namespace zubrik::net {

// Protocol versions, by their number on the wire.
enum class TlsVersion : int { Tls1_2 = 0x0303, Tls1_3 = 0x0304 };

// The server side's settings, shared by every stream of a listener. Changed
// only while it is built, before any stream uses it.
class TlsConfig {
 public:
  // One server certificate, presented whatever server name a client asks
  // for: the chain is every CERTIFICATE block of `certPem` in order (other
  // blocks are skipped, the first is the server's own certificate), the key
  // the first block of `keyPem` whose type ends in "PRIVATE KEY" (PKCS #1,
  // PKCS #8 or SEC 1, unencrypted), and it must belong to that certificate.
  // Fails with the reason, in words.
  static Result<std::shared_ptr<TlsConfig>> NewServer(std::string_view certPem,
                                                      std::string_view keyPem);

  void SetMinVersion(TlsVersion version);
  // Clients must present a certificate that verifies: against the
  // authorities of SetClientCAs, or else the host's trusted ones.
  void RequireAndVerifyClientCert();
  // The authorities that client certificates are verified against: every
  // CERTIFICATE block of `pem` that parses. Returns how many there were;
  // with none, nothing changes.
  std::size_t SetClientCAs(std::string_view pem);

  const TlsContext& context() const { return ctx_; }

 private:
  explicit TlsConfig(TlsContext ctx) : ctx_(std::move(ctx)) {}

  TlsContext ctx_;
  bool clientCAs_ = false;
};

using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

class TlsStream final : public StreamBase {
  struct Made {
    explicit Made() = default;
  };

 public:
  // A TLS stream of `socket`, its handshake still to come. When OpenSSL
  // cannot make the connection's state (out of memory), every read and
  // write fails.
  static std::shared_ptr<TlsStream> Make(TcpSocket socket, const TlsConfig& config,
                                         WriteLimits limits = {});
  TlsStream(Made, TcpSocket socket, const TlsContext& context, WriteLimits limits);

  asio::any_io_executor executor() const override { return wire_.executor(); }
  const std::string& LocalAddr() const override { return local_; }
  const std::string& RemoteAddr() const override { return remote_; }

  // Reads run the handshake first, until it is done: a failed handshake is
  // the first read's error.
  asio::awaitable<ReadResult> ReadSome(std::span<char> buffer) override;
  ReadResult TryRead(std::span<char> buffer) override;
  void AsyncRead(std::span<char> buffer, ReadListenerPtr reader) override;

  // Moves the descriptor to `target`'s context; the stream closes when the
  // descriptor cannot be moved.
  ErrorCode MoveTo(const asio::any_io_executor& target) override;

  // Runs the handshake to its end without reading application data; its
  // waits obey the read deadline.
  asio::awaitable<ErrorCode> Handshake();
  bool HandshakeComplete() const { return wire_.Handshaken(); }

 private:
  std::size_t TrySend(std::span<const asio::const_buffer> buffers, ErrorCode& error) override;
  // Waits until the socket takes bytes again; the flush then sends them with
  // TrySend, so every send is made by the one owner of the send.
  void AsyncSend(std::span<const asio::const_buffer> buffers,
                 asio::cancellation_slot cancel) override;
  void CloseTransport() override;

  // Waits, under the read deadline, until the socket may have something.
  asio::awaitable<ErrorCode> WaitReady();
  void OnReady(const ErrorCode& waited, std::span<char> buffer, ReadListenerPtr reader);
  std::shared_ptr<TlsStream> Self() {
    return std::static_pointer_cast<TlsStream>(shared_from_this());
  }

  Wire wire_;
  std::string local_;
  std::string remote_;
};

// Accepts the next connection of `acceptor` as a TLS stream: it is handed
// out at once, and its handshake runs within its first read.
asio::awaitable<AcceptResult> AcceptTls(TcpAcceptor& acceptor, const TlsConfig& config,
                                        asio::any_io_executor target = {});

}  // namespace zubrik::net
