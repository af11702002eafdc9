#include "platform/net/wire.h"

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace zubrik::net {

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// The most bytes one TLS send takes: a few records' worth.
constexpr std::size_t kTlsSendChunk = 64 * 1024;

ErrorCode systemError(int errnum) { return ErrorCode(errnum, boost::system::system_category()); }

// The error of the OpenSSL call that returned `ret`; empty when it only has
// to wait (then `wantsWrite` tells for what). `fatal` is set when the
// connection is broken for good: OpenSSL may then not even be asked to shut
// it down. The thread's error queue is left empty for the next call.
ErrorCode sslFailure(SSL* ssl, int ret, bool& wantsWrite, bool& fatal) {
  wantsWrite = false;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      return {};
    case SSL_ERROR_WANT_WRITE:
      wantsWrite = true;
      return {};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      fatal = true;
      const int errnum = errno;
      const unsigned long queued = ERR_get_error();
      ERR_clear_error();
      if (queued != 0) return ErrorCode(static_cast<int>(queued), asio::error::get_ssl_category());
      return errnum != 0 ? systemError(errnum) : ErrorCode(asio::error::eof);
    }
    default: {
      fatal = true;
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code == 0) return systemError(EPROTO);  // never an empty error
      // A peer that just closes the connection ends the stream, as on TCP.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::error::eof;
      return ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
    }
  }
}

// The text of OpenSSL's latest error, for start-up failures.
std::string sslText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Refuses to read an encrypted key: no pass phrase is ever asked for.
int noPassword(char*, int, int, void*) { return 0; }

Error checkReadable(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Error("open " + path + ": " + std::strerror(errno));
  std::fclose(file);
  return Error{};
}

}  // namespace

void SetWireModes(SSL_CTX* ctx) {
  // A send that had to wait is repeated from the same bytes, which may lie
  // elsewhere by then; a send may end after any whole record; an idle
  // connection holds no record buffers (some 34 KB).
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
}

Result<TlsContext> NewServerTlsContext(const std::string& certFile, const std::string& keyFile) {
  for (const std::string* path : {&certFile, &keyFile}) {
    if (Error err = checkReadable(*path)) return {nullptr, std::move(err)};
  }
  TlsContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return {nullptr, Error("tls: " + sslText())};
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_default_passwd_cb(ctx, noPassword);
  SetWireModes(ctx);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return {nullptr, Error("tls: certificate " + certFile + ", key " + keyFile + ": " + sslText())};
  }
  return {std::move(context), Error{}};
}

Wire::Wire(TcpSocket socket) : socket_(std::move(socket)), fd_(socket_.native_handle()) {
  ErrorCode error;  // a socket that cannot be set so fails its first call
  socket_.non_blocking(true, error);
  socket_.set_option(asio::ip::tcp::no_delay(true), error);
}

Wire::Wire(TcpSocket socket, const TlsContext& tls) : Wire(std::move(socket)) {
  ssl_ = SSL_new(tls.get());
  if (ssl_ != nullptr && SSL_set_fd(ssl_, fd_) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (ssl_ != nullptr) {
    SSL_set_accept_state(ssl_);
  } else {
    sslFailed_ = true;
  }
}

Wire::~Wire() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

asio::awaitable<ErrorCode> Wire::Handshake() {
  for (;;) {
    ErrorCode error;
    if (TryHandshake(error)) co_return ErrorCode{};
    if (error) co_return error;
    auto [waited] = co_await WaitReadable(kAwaitTuple);
    if (waited) co_return waited;
  }
}

bool Wire::TryHandshake(ErrorCode& error) {
  if (sslFailed_) {
    error = asio::error::no_memory;
    return false;
  }
  if (ssl_ == nullptr) return true;
  std::lock_guard lock(sslMu_);
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_);
  if (ret == 1) return true;
  error = sslFailure(ssl_, ret, readWantsWrite_, fatal_);
  return false;
}

bool Wire::Handshaken() const {
  if (ssl_ == nullptr) return !sslFailed_;
  std::lock_guard lock(sslMu_);
  return SSL_is_init_finished(ssl_) == 1;
}

bool Wire::Buffered() const {
  if (ssl_ == nullptr) return false;
  std::lock_guard lock(sslMu_);
  return SSL_has_pending(ssl_) == 1;
}

ErrorCode Wire::Refusal() const {
  if (sslFailed_) return asio::error::no_memory;  // never in the clear
  // Closed, or lost in a failed move: its number may name another
  // connection's descriptor by now.
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  return {};
}

std::size_t Wire::Send(std::span<const asio::const_buffer> buffers, ErrorCode& error) {
  if (const ErrorCode refused = Refusal()) {
    error = refused;
    return 0;
  }
  if (ssl_ == nullptr) return SendNow(fd_, buffers, error);
  // OpenSSL writes from one piece of memory, and each write is a record of
  // its own: the pieces are copied together so that small packets share
  // records. Measured here (AES-256-GCM, one core): 64 packets of 32 bytes
  // written a record each took 45 us and 3 456 bytes on the wire, copied
  // into one record 1.4 us; copying 64 KB costs 0.9 us against 19.5 us to
  // encrypt it, so writing large pieces in place would save under 5 %.
  // Per thread, as senders may be on any thread.
  thread_local std::vector<char> scratch;
  scratch.clear();
  for (const asio::const_buffer& buffer : buffers) {
    const std::size_t take = std::min(buffer.size(), kTlsSendChunk - scratch.size());
    const char* data = static_cast<const char*>(buffer.data());
    scratch.insert(scratch.end(), data, data + take);
    if (scratch.size() == kTlsSendChunk) break;
  }
  if (scratch.empty()) return 0;
  std::lock_guard lock(sslMu_);
  // One record per write, as many as the kernel takes.
  std::size_t taken = 0;
  while (taken < scratch.size()) {
    ERR_clear_error();
    std::size_t written = 0;
    const int ret = SSL_write_ex(ssl_, scratch.data() + taken, scratch.size() - taken, &written);
    if (ret != 1) {
      bool wantsWrite = false;
      error = sslFailure(ssl_, ret, wantsWrite, fatal_);
      if (error) return 0;
      retryBytes_ = scratch.size() - taken;
      return taken;
    }
    taken += written;
  }
  retryBytes_ = 0;
  return taken;
}

ReadResult Wire::Receive(std::span<char> buffer) {
  if (const ErrorCode refused = Refusal()) return {refused, 0};
  if (ssl_ == nullptr) return ReceiveNow(fd_, buffer);
  std::lock_guard lock(sslMu_);
  ERR_clear_error();
  std::size_t got = 0;
  const int ret = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
  if (ret == 1) {
    readWantsWrite_ = false;
    return {{}, got};
  }
  const ErrorCode error = sslFailure(ssl_, ret, readWantsWrite_, fatal_);
  return {error, 0};
}

ErrorCode Wire::MoveTo(const TcpExecutor& target) {
  ErrorCode error;
  TcpSocket moved = MoveSocket(socket_, target, error);
  if (error) return error;
  socket_ = std::move(moved);
  return {};
}

void Wire::Close() {
  if (ssl_ != nullptr && socket_.is_open()) {
    std::lock_guard lock(sslMu_);
    // Best effort: the peer may be gone, and nobody waits for its answer.
    // After a fatal error there is no session left to close.
    if (!fatal_) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }
  ErrorCode ignored;
  socket_.close(ignored);
}

asio::awaitable<ErrorCode> SendAll(Wire& wire, std::string_view bytes) {
  while (!bytes.empty()) {
    const asio::const_buffer buffer(bytes.data(), bytes.size());
    ErrorCode error;
    const std::size_t sent = wire.Send({&buffer, 1}, error);
    if (error) co_return error;
    bytes.remove_prefix(sent);
    if (sent == 0) {
      auto [waited] = co_await wire.WaitWritable(kAwaitTuple);
      if (waited) co_return waited;
    }
  }
  co_return ErrorCode{};
}

asio::awaitable<ReadResult> ReceiveSome(Wire& wire, std::span<char> buffer) {
  for (;;) {
    const ReadResult got = wire.Receive(buffer);
    if (got.error || got.bytes > 0) co_return got;
    auto [waited] = co_await wire.WaitReadable(kAwaitTuple);
    if (waited) co_return ReadResult{waited, 0};
  }
}

}  // namespace zubrik::net
