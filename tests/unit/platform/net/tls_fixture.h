// A TLS stream under test on io threads, with a blocking OpenSSL client as
// its peer over loopback, and a self-signed certificate that openssl makes
// once per test program (the WebSocket tests over TLS use it too).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/net/signals.h"
#include "platform/net/tls.h"
#include "tests/unit/platform/net/fixture.h"

namespace zubrik::net::testing {

// A self-signed certificate for "localhost" and its key, as PEM files that
// openssl makes once per test program and that go with it.
struct TestCertificate {
  std::string dir;
  std::string cert;  // file names; empty when openssl failed
  std::string key;
  std::string certPem;  // their contents
  std::string keyPem;

  TestCertificate() {
    char pattern[] = "/tmp/zubrik-tls-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-days 1 -subj /CN=localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      cert.clear();
      return;
    }
    certPem = ReadWhole(cert);
    keyPem = ReadWhole(key);
  }
  ~TestCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  static std::string ReadWhole(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

inline const TestCertificate& Certificate() {
  static const TestCertificate made;
  EXPECT_FALSE(made.cert.empty()) << "openssl could not make a certificate";
  return made;
}

inline std::shared_ptr<TlsConfig> ServerConfig() {
  auto [config, error] = TlsConfig::NewServer(Certificate().certPem, Certificate().keyPem);
  EXPECT_FALSE(error) << error.text();
  return config;
}

// The client end: blocking OpenSSL on the peer's socket, which it does not own.
class TlsPeer {
 public:
  explicit TlsPeer(int fd) : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)) {
    SSL_set_fd(ssl_, fd);
    SSL_set_connect_state(ssl_);
  }
  ~TlsPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  bool Handshake() { return SSL_do_handshake(ssl_) == 1; }

  // Sends `text` as one record.
  void Write(std::string_view text) {
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(ssl_, text.data(), text.size(), &written), 1);
    ASSERT_EQ(written, text.size());
  }

  // Reads exactly `n` bytes.
  std::string Read(std::size_t n) {
    std::string data(n, '\0');
    for (std::size_t got = 0; got < n;) {
      std::size_t part = 0;
      if (SSL_read_ex(ssl_, data.data() + got, n - got, &part) != 1) {
        ADD_FAILURE() << "read failed after " << got << " bytes";
        return data.substr(0, got);
      }
      got += part;
    }
    return data;
  }

  // Reads until the stream ends; `clean` tells whether it ended as a TLS
  // stream may (a close_notify, or the connection closed, even inside a
  // record), rather than with bytes that failed to decrypt.
  std::string ReadToEnd(bool& clean) {
    std::string got;
    char chunk[1 << 16];
    std::size_t part = 0;
    int ret = 0;
    while ((ret = SSL_read_ex(ssl_, chunk, sizeof chunk, &part)) == 1) got.append(chunk, part);
    const int reason = SSL_get_error(ssl_, ret);
    clean = reason == SSL_ERROR_ZERO_RETURN || reason == SSL_ERROR_SYSCALL ||
            ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    ERR_clear_error();
    return got;
  }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

class TlsPair : public StreamPair {
 protected:
  // A TLS stream whose handshake has not run yet (see Handshake).
  void ConnectTls(WriteLimits limits = {}, int sendBuffer = 0, int peerReceiveBuffer = 0) {
    IgnoreSigpipe();  // the TLS layer writes with write()
    config_ = ServerConfig();
    tcp::socket server = ConnectSockets(sendBuffer, peerReceiveBuffer);
    TcpSocket socket(*server.get_executor().target<TcpExecutor>());
    socket.assign(tcp::v4(), server.release());
    tls_ = TlsStream::Make(std::move(socket), *config_, limits);
    stream_ = tls_;
    tlsPeer_ = std::make_unique<TlsPeer>(peer_.native_handle());
  }

  // Both ends' handshakes: the stream's runs on its thread while the peer's
  // blocks this one.
  void Handshake() {
    auto done = asio::co_spawn(tls_->executor(), tls_->Handshake(), asio::use_future);
    ASSERT_TRUE(tlsPeer_->Handshake());
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    ASSERT_EQ(done.get(), ErrorCode{});
  }

  std::shared_ptr<TlsConfig> config_;
  std::shared_ptr<TlsStream> tls_;
  std::unique_ptr<TlsPeer> tlsPeer_;
};

}  // namespace zubrik::net::testing
