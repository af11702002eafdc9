#include "platform/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <climits>
#include <string>
#include <utility>

namespace zubrik::net {

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// Tells this server's sessions apart from any other's in the session cache;
// with client certificates required, resumption fails without one.
constexpr std::string_view kSessionIdContext = "zubrik";

struct Freer {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509* x509) const { X509_free(x509); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(STACK_OF(X509_NAME) * names) const {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// The reason of the latest OpenSSL error of this thread, in words.
std::string LastErrorText() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown error";
}

struct PemBlock {
  std::string_view type;
  std::string_view headers;
  std::span<const unsigned char> der;
};

// Calls `visit` with each PEM block of `pem` in order, until it returns
// false. A block whose body does not decode is skipped.
template <class Visit>
void ForEachPemBlock(std::string_view pem, Visit visit) {
  if (pem.size() > INT_MAX) return;
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return;
  for (;;) {
    char* type = nullptr;
    char* headers = nullptr;
    unsigned char* data = nullptr;
    long size = 0;
    const int before = BIO_pending(bio.get());
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &type, &headers, &data, &size) == 1) {
      const bool more = visit(PemBlock{type, headers, {data, static_cast<std::size_t>(size)}});
      OPENSSL_free(type);
      OPENSSL_free(headers);
      OPENSSL_free(data);
      if (!more) break;
      continue;
    }
    // The end of the input, or a damaged block: go on after it as long as
    // the reader moves on.
    if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE ||
        BIO_pending(bio.get()) >= before) {
      break;
    }
  }
  ERR_clear_error();
}

bool HasBlock(std::string_view pem, bool (*match)(std::string_view type)) {
  bool found = false;
  ForEachPemBlock(pem, [&](const PemBlock& block) {
    found = match(block.type);
    return !found;
  });
  return found;
}

bool IsCertificate(std::string_view type) { return type == "CERTIFICATE"; }
bool IsPrivateKey(std::string_view type) { return type.ends_with("PRIVATE KEY"); }

Owned<X509> ParseCertificate(std::span<const unsigned char> der) {
  const unsigned char* p = der.data();
  return Owned<X509>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The chain of `certPem` onto `ctx`: the first certificate as the server's
// own, the others after it.
Error UseCertificateChain(SSL_CTX* ctx, std::string_view certPem) {
  bool any = false;
  Error err;
  ForEachPemBlock(certPem, [&](const PemBlock& block) {
    if (!IsCertificate(block.type)) return true;
    const Owned<X509> certificate = ParseCertificate(block.der);
    if (!certificate) {
      err = Error("failed to parse certificate: " + LastErrorText());
      return false;
    }
    const bool used = any ? SSL_CTX_add1_chain_cert(ctx, certificate.get()) == 1
                          : SSL_CTX_use_certificate(ctx, certificate.get()) == 1;
    if (!used) {
      err = Error("failed to use certificate: " + LastErrorText());
      return false;
    }
    any = true;
    return true;
  });
  if (err || any) return err;
  if (HasBlock(certPem, IsPrivateKey)) {
    return Error(
        "no CERTIFICATE block in the certificate file, but a private key: "
        "are the certificate and key files swapped?");
  }
  return Error("no CERTIFICATE block in the certificate file");
}

// The first private key of `keyPem` onto `ctx`, whose certificate it must
// belong to. Encrypted keys are refused rather than asked a password for.
Error UsePrivateKey(SSL_CTX* ctx, std::string_view keyPem) {
  Owned<EVP_PKEY> key;
  bool found = false;
  bool encrypted = false;
  ForEachPemBlock(keyPem, [&](const PemBlock& block) {
    if (!IsPrivateKey(block.type)) return true;
    found = true;
    encrypted = block.type == "ENCRYPTED PRIVATE KEY" ||
                block.headers.find("ENCRYPTED") != std::string_view::npos;
    if (!encrypted) {
      const unsigned char* p = block.der.data();
      key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(block.der.size())));
    }
    return false;
  });
  if (!found) {
    if (HasBlock(keyPem, IsCertificate)) {
      return Error(
          "no PRIVATE KEY block in the key file, but a certificate: "
          "are the certificate and key files swapped?");
    }
    return Error("no PRIVATE KEY block in the key file");
  }
  if (encrypted) return Error("the private key is encrypted: an unencrypted key is needed");
  if (!key) return Error("failed to parse private key");
  X509* certificate = SSL_CTX_get0_certificate(ctx);
  if (certificate == nullptr || X509_check_private_key(certificate, key.get()) != 1) {
    return Error("private key does not match public key");
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return Error("failed to use private key: " + LastErrorText());
  }
  return {};
}

}  // namespace

// ---- settings ---------------------------------------------------------------

Result<std::shared_ptr<TlsConfig>> TlsConfig::NewServer(std::string_view certPem,
                                                        std::string_view keyPem) {
  TlsContext context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) return {nullptr, Error("failed to make a TLS context: " + LastErrorText())};
  SSL_CTX* ctx = context.get();
  SetWireModes(ctx);
  // The chain presented is the file's, never one completed from a trust
  // store.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  // A write never has to wait for a read.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // One system call takes in every record the kernel holds.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_set_session_id_context(
          ctx, reinterpret_cast<const unsigned char*>(kSessionIdContext.data()),
          kSessionIdContext.size()) != 1) {
    return {nullptr, Error("failed to set the session id context: " + LastErrorText())};
  }
  if (Error err = UseCertificateChain(ctx, certPem)) return {nullptr, err};
  if (Error err = UsePrivateKey(ctx, keyPem)) return {nullptr, err};
  ERR_clear_error();
  return {std::shared_ptr<TlsConfig>(new TlsConfig(std::move(context))), {}};
}

void TlsConfig::SetMinVersion(TlsVersion version) {
  // Fails only for a version that OpenSSL does not know, which none is.
  (void)SSL_CTX_set_min_proto_version(ctx_.get(), static_cast<int>(version));
}

void TlsConfig::RequireAndVerifyClientCert() {
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The host's trusted authorities (SSL_CERT_FILE and SSL_CERT_DIR name
  // others), unless SetClientCAs names the authorities itself.
  if (!clientCAs_ && SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) ERR_clear_error();
}

std::size_t TlsConfig::SetClientCAs(std::string_view pem) {
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<STACK_OF(X509_NAME)> names(sk_X509_NAME_new_null());
  if (!store || !names) return 0;
  std::size_t added = 0;
  ForEachPemBlock(pem, [&](const PemBlock& block) {
    if (!IsCertificate(block.type)) return true;
    const Owned<X509> certificate = ParseCertificate(block.der);
    if (certificate && X509_STORE_add_cert(store.get(), certificate.get()) == 1) {
      // Named in the certificate request, so that a client can pick its
      // certificate.
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(certificate.get()));
      if (name != nullptr && sk_X509_NAME_push(names.get(), name) == 0) X509_NAME_free(name);
      ++added;
    }
    return true;
  });
  ERR_clear_error();
  if (added == 0) return 0;
  SSL_CTX_set_cert_store(ctx_.get(), store.release());
  SSL_CTX_set_client_CA_list(ctx_.get(), names.release());
  clientCAs_ = true;
  return added;
}

// ---- stream -----------------------------------------------------------------

std::shared_ptr<TlsStream> TlsStream::Make(TcpSocket socket, const TlsConfig& config,
                                           WriteLimits limits) {
  return std::make_shared<TlsStream>(Made{}, std::move(socket), config.context(), limits);
}

TlsStream::TlsStream(Made, TcpSocket socket, const TlsContext& context, WriteLimits limits)
    : StreamBase(limits), wire_(std::move(socket), context) {
  ErrorCode error;
  // An endpoint that cannot be read (the peer already left) stays empty text.
  if (const auto local = wire_.socket().local_endpoint(error); !error) local_ = EndpointText(local);
  if (const auto remote = wire_.socket().remote_endpoint(error); !error) {
    remote_ = EndpointText(remote);
  }
}

asio::awaitable<ErrorCode> TlsStream::WaitReady() {
  if (const ErrorCode error = BeginRead()) co_return error;
  auto [error] =
      co_await wire_.WaitReadable(asio::bind_cancellation_slot(ReadCancelSlot(), kAwaitTuple));
  co_return EndRead(error);
}

asio::awaitable<ReadResult> TlsStream::ReadSome(std::span<char> buffer) {
  auto self = shared_from_this();
  for (;;) {
    const ReadResult result = TryRead(buffer);
    if (result.error || result.bytes > 0) co_return result;
    if (const ErrorCode error = co_await WaitReady()) co_return ReadResult{error, 0};
  }
}

asio::awaitable<ErrorCode> TlsStream::Handshake() {
  auto self = shared_from_this();
  for (;;) {
    if (const ErrorCode error = ReadAllowed()) co_return error;
    ErrorCode error;
    if (wire_.TryHandshake(error)) co_return ErrorCode{};
    if (error) co_return error;
    if (const ErrorCode waited = co_await WaitReady()) co_return waited;
  }
}

ReadResult TlsStream::TryRead(std::span<char> buffer) {
  if (const ErrorCode error = ReadAllowed()) return Took({error, 0});
  return Took(wire_.Receive(buffer));
}

// Waits for the socket alone, then takes the bytes with one SSL read: the
// pending wait holds neither a coroutine frame nor a buffer of its own.
void TlsStream::AsyncRead(std::span<char> buffer, ReadListenerPtr reader) {
  ReadResult ready{BeginRead(), 0};
  // Bytes that OpenSSL already holds would wait for the socket in vain:
  // they are taken now, unless they are only part of a record.
  if (!ready.error && wire_.Buffered()) ready = Took(wire_.Receive(buffer));
  if (ready.error || ready.bytes > 0) {
    ready.error = EndRead(ready.error);
    asio::post(executor(), [ready, reader = std::move(reader)] { reader->ReadDone(ready); });
    return;
  }
  wire_.WaitReadable(asio::bind_cancellation_slot(
      ReadCancelSlot(),
      [self = Self(), buffer, reader = std::move(reader)](const ErrorCode& waited) mutable {
        self->OnReady(waited, buffer, std::move(reader));
      }));
}

void TlsStream::OnReady(const ErrorCode& waited, std::span<char> buffer, ReadListenerPtr reader) {
  ReadResult result{EndRead(waited), 0};
  if (!result.error) {
    result = TryRead(buffer);
    if (!result.error && result.bytes == 0) {
      AsyncRead(buffer, std::move(reader));  // not a whole record yet: wait again
      return;
    }
  }
  reader->ReadDone(result);
}

ErrorCode TlsStream::MoveTo(const asio::any_io_executor& target) {
  const TcpExecutor* to = target.target<TcpExecutor>();
  if (to == nullptr) return asio::error::invalid_argument;  // not an io thread's context
  if (!Idle()) return asio::error::in_progress;
  if (const ErrorCode error = wire_.MoveTo(*to)) {
    Close();
    return error;
  }
  LeaveThread();
  return {};
}

std::size_t TlsStream::TrySend(std::span<const asio::const_buffer> buffers, ErrorCode& error) {
  return wire_.Send(buffers, error);
}

void TlsStream::AsyncSend(std::span<const asio::const_buffer>, asio::cancellation_slot cancel) {
  wire_.WaitWritable(asio::bind_cancellation_slot(
      cancel, [self = Self()](const ErrorCode& error) { self->SendDone(error, 0); }));
}

void TlsStream::CloseTransport() { wire_.Close(); }

asio::awaitable<AcceptResult> AcceptTls(TcpAcceptor& acceptor, const TlsConfig& config,
                                        asio::any_io_executor target) {
  AcceptSocketResult accepted = co_await acceptor.AcceptSocket(std::move(target));
  if (accepted.error) co_return AcceptResult{nullptr, accepted.error};
  co_return AcceptResult{TlsStream::Make(std::move(*accepted.socket), config, acceptor.limits()),
                         {}};
}

}  // namespace zubrik::net
