// TCP: listening, accepting, dialling, and the TCP stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/net/stream.h"
#include "platform/net/stream_base.h"

namespace zubrik::net {

// A socket on an io thread's context. It holds that context's executor
// (8 bytes) rather than a polymorphic one (56), and so does each operation
// waiting on it: on an idle connection that is the readiness wait.
using TcpExecutor = asio::io_context::executor_type;
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, TcpExecutor>;

// "10.1.2.3:1883", "[::1]:1883".
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// Moves the open descriptor of `from` to a new socket on `to` (the number
// stays the same). On failure the descriptor is closed and `error` is set.
TcpSocket MoveSocket(TcpSocket& from, const TcpExecutor& to, ErrorCode& error);

// One non-blocking gathered send on a socket descriptor (MSG_NOSIGNAL):
// the count the kernel took, 0 without an error when it would have to wait.
std::size_t SendNow(int fd, std::span<const asio::const_buffer> buffers, ErrorCode& error);
// One non-blocking receive: bytes, eof, an error, or nothing yet.
ReadResult ReceiveNow(int fd, std::span<char> buffer);

struct AcceptResult {
  StreamPtr stream;  // set on success
  ErrorCode error;
};

struct AcceptSocketResult {
  std::optional<TcpSocket> socket;  // set on success
  ErrorCode error;
};

class TcpAcceptor {
 public:
  TcpAcceptor(asio::ip::tcp::acceptor acceptor, WriteLimits limits);

  // Waits for the next connection. Its stream runs on `target`, or on the
  // acceptor's own executor when `target` is empty; either must be an
  // io_context's executor (invalid_argument otherwise).
  asio::awaitable<AcceptResult> Accept(asio::any_io_executor target = {});
  // The same, for a transport of its own over the accepted socket.
  asio::awaitable<AcceptSocketResult> AcceptSocket(asio::any_io_executor target = {});

  // The bound address as text ("0.0.0.0:1883").
  std::string LocalAddr() const;
  // The write limits that the acceptor's streams get.
  const WriteLimits& limits() const { return limits_; }

 private:
  asio::ip::tcp::acceptor acceptor_;
  WriteLimits limits_;
};

using AcceptorPtr = std::unique_ptr<TcpAcceptor>;

// Listens on host:port (an empty host means every local address; a host name
// is resolved without blocking the thread) with SO_REUSEADDR. The error holds
// the system's text.
asio::awaitable<Result<AcceptorPtr>> Listen(asio::any_io_executor executor, std::string_view host,
                                            std::string_view port, WriteLimits limits = {});

// True for accept failures that pass by themselves: ECONNRESET,
// ECONNABORTED, EINTR, EMFILE, EAGAIN, ETIMEDOUT.
bool IsTemporaryAcceptError(const ErrorCode& error);

// Connects to host:port, trying each resolved address in turn; `executor`
// must be an io_context's (invalid_argument otherwise).
asio::awaitable<Result<StreamPtr>> Dial(asio::any_io_executor executor, std::string_view host,
                                        std::string_view port, WriteLimits limits = {});

// Wraps a connected socket (e.g. one end of a socket pair) on an
// io_context's executor; null when it is on another or cannot be moved.
StreamPtr MakeTcpStream(asio::ip::tcp::socket socket, WriteLimits limits = {});

}  // namespace zubrik::net
