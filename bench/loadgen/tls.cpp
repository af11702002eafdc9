#include "bench/loadgen/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <array>

namespace zubrik::loadgen {
namespace {

constexpr const char* kBrokerAddress = "127.0.0.1";
constexpr std::size_t kErrorTextSize = 256;

std::string OpenSslError(const char* what) {
  std::array<char, kErrorTextSize> text{};
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  ERR_error_string_n(code, text.data(), text.size());
  return std::string(what) + ": " + text.data();
}

}  // namespace

Result<std::shared_ptr<const TlsClient>> TlsClient::New(const std::string& caFile) {
  auto client = std::make_shared<TlsClient>();
  client->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = client->context();
  if (!ctx) return {nullptr, Error(OpenSslError("SSL_CTX_new"))};
  if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    return {nullptr, Error(OpenSslError(("cannot load " + caFile).c_str()))};
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx), kBrokerAddress) != 1) {
    return {nullptr, Error(OpenSslError("X509_VERIFY_PARAM_set1_ip_asc"))};
  }
  // Flush hands SSL_write the rest of a buffer that may have moved since.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return {client, Error()};
}

TlsSession::TlsSession(const TlsClient& client, int fd) : ssl_(SSL_new(client.context())) {
  if (!ssl_) {
    error_ = OpenSslError("SSL_new");
  } else if (SSL_set_fd(ssl_.get(), fd) != 1) {
    error_ = OpenSslError("SSL_set_fd");
    ssl_.reset();
  } else {
    SSL_set_connect_state(ssl_.get());
  }
}

TlsStatus TlsSession::Status(int ret, const char* what) {
  if (ret > 0) return TlsStatus::Done;
  const int err = SSL_get_error(ssl_.get(), ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return TlsStatus::Wait;
  error_ = err == SSL_ERROR_ZERO_RETURN ? std::string("connection closed by the broker")
                                        : OpenSslError(what);
  return TlsStatus::Failed;
}

TlsStatus TlsSession::Handshake() { return Status(SSL_do_handshake(ssl_.get()), "TLS handshake"); }

TlsStatus TlsSession::Write(const char* data, std::size_t size, std::size_t& written) {
  written = 0;
  const int ret = SSL_write_ex(ssl_.get(), data, size, &written);
  return Status(ret, "SSL_write");
}

TlsStatus TlsSession::Read(char* data, std::size_t size, std::size_t& read) {
  read = 0;
  const int ret = SSL_read_ex(ssl_.get(), data, size, &read);
  return Status(ret, "SSL_read");
}

}  // namespace zubrik::loadgen
