#include "platform/net/tcp.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <climits>
#include <utility>

namespace zubrik::net {

namespace {

using asio::ip::tcp;

using Executor = TcpExecutor;
using Socket = TcpSocket;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxIov = IOV_MAX;

// Moves an open descriptor of `protocol` out of `from` into a new socket on
// `to`. On failure the descriptor is closed and the error is set.
template <class From>
Socket adoptSocket(From& from, const tcp& protocol, const Executor& to, ErrorCode& error) {
  Socket adopted(to);
  const int fd = from.release(error);
  if (error) return adopted;
  adopted.assign(protocol, fd, error);
  if (error) ::close(fd);
  return adopted;
}

class TcpStream final : public StreamBase {
 public:
  TcpStream(Socket socket, WriteLimits limits)
      : StreamBase(limits), socket_(std::move(socket)), fd_(socket_.native_handle()) {
    ErrorCode error;
    // Small packets must leave at once, not wait for the peer's ACK.
    socket_.set_option(tcp::no_delay(true), error);
    if (!error) protocol_ = socket_.local_endpoint(error).protocol();
    // An endpoint that cannot be read (the peer already left) stays empty text.
    if (const auto local = socket_.local_endpoint(error); !error) local_ = EndpointText(local);
    if (const auto remote = socket_.remote_endpoint(error); !error) remote_ = EndpointText(remote);
  }

  asio::any_io_executor executor() const override {
    // Asio declares get_executor() non-const although it only reads.
    return const_cast<Socket&>(socket_).get_executor();
  }
  const std::string& LocalAddr() const override { return local_; }
  const std::string& RemoteAddr() const override { return remote_; }

  asio::awaitable<ReadResult> ReadSome(std::span<char> buffer) override {
    auto self = shared_from_this();
    if (const ErrorCode error = BeginRead()) co_return ReadResult{error, 0};
    auto [error, bytes] = co_await socket_.async_read_some(
        asio::buffer(buffer.data(), buffer.size()),
        asio::bind_cancellation_slot(ReadCancelSlot(), kAwaitTuple));
    drained_ = bytes < buffer.size();
    co_return Took({EndRead(error), bytes});
  }

  // Reads only after a read that filled its buffer: one that came back short
  // found the kernel's queue empty, so another before the socket has been
  // readable again would most likely find nothing and only cost a system
  // call. Bytes that come meanwhile are not missed: the wait of AsyncRead
  // re-arms the socket's readiness, which reports bytes already there.
  ReadResult TryRead(std::span<char> buffer) override {
    if (const ErrorCode error = ReadAllowed()) return Took({error, 0});
    return drained_ ? Took(ReadResult{}) : Receive(buffer);
  }

  // Waits for readability alone, then takes the bytes with one receive: the
  // pending wait holds neither a coroutine frame nor a buffer of its own.
  void AsyncRead(std::span<char> buffer, ReadListenerPtr reader) override {
    if (const ErrorCode error = BeginRead()) {
      asio::post(executor(), [reader = std::move(reader), error] {
        reader->ReadDone(ReadResult{error, 0});
      });
      return;
    }
    socket_.async_wait(tcp::socket::wait_read,
                       asio::bind_cancellation_slot(
                           ReadCancelSlot(), [self = Self(), buffer, reader = std::move(reader)](
                                                 const ErrorCode& error) mutable {
                             self->OnReadable(error, buffer, std::move(reader));
                           }));
  }

  ErrorCode MoveTo(const asio::any_io_executor& target) override {
    const Executor* to = target.target<Executor>();
    if (to == nullptr) {
      return asio::error::invalid_argument;  // not an io thread's context
    }
    if (!Idle()) return asio::error::in_progress;
    ErrorCode error;
    Socket moved = adoptSocket(socket_, protocol_, *to, error);
    if (error) {
      Close();
      return error;
    }
    socket_ = std::move(moved);
    LeaveThread();
    return {};
  }

 private:
  std::size_t TrySend(std::span<const asio::const_buffer> buffers, ErrorCode& error) override {
    return SendNow(fd_, buffers, error);
  }

  // Waits until the socket takes bytes again; the flush then sends them with
  // TrySend, so every send is made by the one owner of the send.
  void AsyncSend(std::span<const asio::const_buffer>, asio::cancellation_slot cancel) override {
    socket_.async_wait(
        tcp::socket::wait_write,
        asio::bind_cancellation_slot(
            cancel, [self = Self()](const ErrorCode& error) { self->SendDone(error, 0); }));
  }

  void OnReadable(const ErrorCode& waited, std::span<char> buffer, ReadListenerPtr reader) {
    ReadResult result{EndRead(waited), 0};
    if (!result.error) {
      // The stream may have been closed while the readiness was delivered.
      result.error = ReadAllowed();
    }
    if (!result.error) {
      result = Receive(buffer);
      if (!result.error && result.bytes == 0) {
        AsyncRead(buffer, std::move(reader));  // woken for nothing: wait again
        return;
      }
    }
    reader->ReadDone(result);
  }

  ReadResult Receive(std::span<char> buffer) {
    const ReadResult result = ReceiveNow(fd_, buffer);
    drained_ = result.bytes < buffer.size();
    return Took(result);
  }

  void CloseTransport() override {
    ErrorCode ignored;  // the peer may be gone already: nothing to do about it
    socket_.close(ignored);
  }

  std::shared_ptr<TcpStream> Self() {
    return std::static_pointer_cast<TcpStream>(shared_from_this());
  }

  Socket socket_;
  const int fd_;          // the same descriptor after MoveTo
  bool drained_ = false;  // the last read came back short; the reader's alone
  tcp protocol_ = tcp::v4();
  std::string local_;
  std::string remote_;
};

template <class T>
Result<T> Failure(std::string_view what, std::string_view host, std::string_view port,
                  const ErrorCode& error) {
  std::string text = std::string(what) + " tcp " + std::string(host) + ":" + std::string(port) +
                     ": " + error.message();
  return {T{}, Error(std::move(text), error)};
}

}  // namespace

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::size_t SendNow(int fd, std::span<const asio::const_buffer> buffers, ErrorCode& error) {
  iovec iov[kMaxIov];
  const std::size_t count = std::min(buffers.size(), kMaxIov);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = ErrorCode(errno, boost::system::system_category());
    }
    return 0;
  }
}

ReadResult ReceiveNow(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return {{}, static_cast<std::size_t>(got)};
    if (got == 0) return {asio::error::eof, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {ErrorCode(errno, boost::system::system_category()), 0};
  }
}

TcpSocket MoveSocket(TcpSocket& from, const TcpExecutor& to, ErrorCode& error) {
  const tcp protocol = from.local_endpoint(error).protocol();
  if (error) {
    ErrorCode ignored;  // closing is all that is left to do with it
    from.close(ignored);
    return TcpSocket(to);
  }
  return adoptSocket(from, protocol, to, error);
}

TcpAcceptor::TcpAcceptor(tcp::acceptor acceptor, WriteLimits limits)
    : acceptor_(std::move(acceptor)), limits_(limits) {}

asio::awaitable<AcceptSocketResult> TcpAcceptor::AcceptSocket(asio::any_io_executor target) {
  if (!target) target = acceptor_.get_executor();
  const Executor* on = target.target<Executor>();
  if (on == nullptr) co_return AcceptSocketResult{std::nullopt, asio::error::invalid_argument};
  auto [error, socket] = co_await acceptor_.async_accept(*on, kAwaitTuple);
  if (error) co_return AcceptSocketResult{std::nullopt, error};
  co_return AcceptSocketResult{std::move(socket), {}};
}

asio::awaitable<AcceptResult> TcpAcceptor::Accept(asio::any_io_executor target) {
  AcceptSocketResult accepted = co_await AcceptSocket(std::move(target));
  if (accepted.error) co_return AcceptResult{nullptr, accepted.error};
  co_return AcceptResult{std::make_shared<TcpStream>(std::move(*accepted.socket), limits_), {}};
}

std::string TcpAcceptor::LocalAddr() const {
  ErrorCode error;
  const auto endpoint = acceptor_.local_endpoint(error);
  return error ? std::string() : EndpointText(endpoint);
}

asio::awaitable<Result<AcceptorPtr>> Listen(asio::any_io_executor executor, std::string_view host,
                                            std::string_view port, WriteLimits limits) {
  tcp::resolver resolver(executor);
  auto [error, endpoints] = co_await resolver.async_resolve(
      host, port, tcp::resolver::passive | tcp::resolver::numeric_service, kAwaitTuple);
  if (error) co_return Failure<AcceptorPtr>("listen", host, port, error);
  // The first address that can be bound wins; the error of the first is kept.
  ErrorCode first;
  for (const auto& entry : endpoints) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint = entry.endpoint();
    ErrorCode attempt;
    acceptor.open(endpoint.protocol(), attempt);
    if (!attempt) acceptor.set_option(tcp::acceptor::reuse_address(true), attempt);
    if (!attempt) acceptor.bind(endpoint, attempt);
    if (!attempt) acceptor.listen(tcp::socket::max_listen_connections, attempt);
    if (!attempt) {
      co_return Result<AcceptorPtr>{std::make_unique<TcpAcceptor>(std::move(acceptor), limits), {}};
    }
    if (!first) first = attempt;
  }
  co_return Failure<AcceptorPtr>("listen", host, port, first ? first : asio::error::host_not_found);
}

bool IsTemporaryAcceptError(const ErrorCode& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case ECONNRESET:
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

asio::awaitable<Result<StreamPtr>> Dial(asio::any_io_executor executor, std::string_view host,
                                        std::string_view port, WriteLimits limits) {
  tcp::resolver resolver(executor);
  auto [error, endpoints] = co_await resolver.async_resolve(host, port, kAwaitTuple);
  if (error) co_return Failure<StreamPtr>("dial", host, port, error);
  const Executor* on = executor.target<Executor>();
  if (on == nullptr) {
    co_return Failure<StreamPtr>("dial", host, port, asio::error::invalid_argument);
  }
  Socket socket(*on);
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, kAwaitTuple);
  if (connectError) co_return Failure<StreamPtr>("dial", host, port, connectError);
  co_return Result<StreamPtr>{std::make_shared<TcpStream>(std::move(socket), limits), {}};
}

StreamPtr MakeTcpStream(tcp::socket socket, WriteLimits limits) {
  const Executor* on = socket.get_executor().target<Executor>();
  if (on == nullptr) return nullptr;
  // The descriptor moves to a socket that holds the context's executor.
  ErrorCode error;
  const tcp protocol = socket.local_endpoint(error).protocol();
  if (error) return nullptr;
  Socket typed = adoptSocket(socket, protocol, *on, error);
  if (error) return nullptr;
  return std::make_shared<TcpStream>(std::move(typed), limits);
}

}  // namespace zubrik::net
