// TLS for the load generator's connections: one client context per run and
// one session per connection, over the connection's non-blocking socket.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "platform/error/error.h"

namespace zubrik::loadgen {

// What a TLS call left to do: done, wait for the socket, or give up.
enum class TlsStatus { Done, Wait, Failed };

// The client side of a run: trusts only `caFile` and checks the broker's
// certificate against 127.0.0.1.
class TlsClient {
 public:
  static Result<std::shared_ptr<const TlsClient>> New(const std::string& caFile);
  SSL_CTX* context() const { return ctx_.get(); }

 private:
  struct Free {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  std::unique_ptr<SSL_CTX, Free> ctx_;
};

class TlsSession {
 public:
  // The session of a connected socket; `error()` says why when it has none.
  TlsSession(const TlsClient& client, int fd);

  const std::string& error() const { return error_; }
  TlsStatus Handshake();
  // Writes a prefix of the bytes; `written` says how many.
  TlsStatus Write(const char* data, std::size_t size, std::size_t& written);
  // Reads some bytes into `data`; `read` says how many (0 with Wait or Failed).
  TlsStatus Read(char* data, std::size_t size, std::size_t& read);

 private:
  TlsStatus Status(int ret, const char* what);

  struct Free {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL, Free> ssl_;
  std::string error_;
};

}  // namespace zubrik::loadgen
