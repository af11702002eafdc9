#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "tests/unit/platform/net/tls_fixture.h"

namespace zubrik::net::testing {
namespace {

class TlsTest : public TlsPair {
 protected:
  void TearDown() override {
    if (stream_) stream_->Close();
  }

  // ReadSome with a buffer of `size` bytes.
  std::string ReadSome(std::size_t size) {
    auto read = [this, size]() -> asio::awaitable<std::string> {
      std::vector<char> buffer(size);
      const ReadResult result = co_await stream_->ReadSome(buffer);
      EXPECT_EQ(result.error, ErrorCode{});
      co_return std::string(buffer.data(), result.bytes);
    };
    return Await(stream_->executor(), read());
  }

  // TryRead on the stream's thread.
  ReadResult TryRead(std::span<char> buffer) {
    auto attempt = [this, buffer]() -> asio::awaitable<ReadResult> {
      co_return stream_->TryRead(buffer);
    };
    return Await(stream_->executor(), attempt());
  }
};

TEST_F(TlsTest, CarriesBytesBothWaysAfterTheHandshake) {
  ConnectTls();
  EXPECT_FALSE(tls_->HandshakeComplete());
  // The first read runs the handshake.
  auto first = asio::co_spawn(
      stream_->executor(),
      [this]() -> asio::awaitable<std::string> {
        std::array<char, 64> buffer;
        const ReadResult result = co_await stream_->ReadSome(buffer);
        co_return std::string(buffer.data(), result.bytes);
      },
      asio::use_future);
  ASSERT_TRUE(tlsPeer_->Handshake());
  tlsPeer_->Write("hello");
  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(first.get(), "hello");
  EXPECT_TRUE(tls_->HandshakeComplete());

  EXPECT_EQ(Await(stream_->executor(), stream_->Write(Packet("world"))), ErrorCode{});
  EXPECT_EQ(tlsPeer_->Read(5), "world");
  EXPECT_EQ(stream_->RemoteAddr(), "127.0.0.1:" + std::to_string(peer_.local_endpoint().port()));
}

// Plaintext that the TLS layer decrypted but the reader had no room for must
// come out without waiting on the socket, which has nothing more to say.
TEST_F(TlsTest, PlaintextHeldByTheTlsLayerComesOutBeforeAnyWait) {
  ConnectTls();
  Handshake();
  const std::string record(100, 'r');
  tlsPeer_->Write(record);
  std::string got = ReadSome(10);
  std::array<char, 10> buffer;
  for (ReadResult r = TryRead(buffer); r.bytes > 0; r = TryRead(buffer)) {
    got.append(buffer.data(), r.bytes);
  }
  EXPECT_EQ(got, record);

  // AsyncRead without a TryRead before it finds the held bytes too.
  tlsPeer_->Write(record);
  EXPECT_EQ(ReadSome(10), record.substr(0, 10));
  auto arrived = std::make_shared<FutureReader>();
  auto result = arrived->Result();
  asio::post(stream_->executor(), [&] { stream_->AsyncRead(buffer, arrived); });
  ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(result.get().bytes, buffer.size());
}

TEST_F(TlsTest, AFailedHandshakeIsTheFirstReadsError) {
  ConnectTls();
  asio::write(peer_, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
  auto read = [this]() -> asio::awaitable<ReadResult> {
    std::array<char, 16> buffer;
    co_return co_await stream_->ReadSome(buffer);
  };
  const ReadResult result = Await(stream_->executor(), read());
  EXPECT_EQ(result.error.category(), asio::error::get_ssl_category()) << result.error.message();
  EXPECT_FALSE(tls_->HandshakeComplete());
  // The stream stays broken.
  std::array<char, 16> buffer;
  EXPECT_TRUE(TryRead(buffer).error);
}

// Writers on many threads encrypt and send through one connection, queueing
// behind a small send buffer, while another thread closes it: what the peer
// receives decrypts, every record whole and in its writer's order, and ends
// as a TLS stream may end.
TEST_F(TlsTest, WritersOnManyThreadsAndACloseFromAnotherKeepTheStreamIntact) {
  ConnectTls({}, 4096, 4096);
  Handshake();
  constexpr int kWriters = 8;
  constexpr int kPackets = 5000;
  constexpr std::size_t kRecord = 200;
  constexpr std::size_t kReadBeforeClose = 256 << 10;
  auto record = [](int writer, int seq) {
    std::string r = std::to_string(writer) + ":" + std::to_string(seq) + ":";
    r.resize(kRecord, static_cast<char>('a' + writer));
    return r;
  };
  auto writeAll = [&](int writer) -> asio::awaitable<int> {
    int sent = 0;
    while (sent < kPackets && !co_await stream_->Write(Packet(record(writer, sent)))) ++sent;
    co_return sent;
  };
  IoThreads writers(kWriters);
  writers.Run();
  std::vector<std::future<int>> sent;
  for (int w = 0; w < kWriters; ++w) {
    sent.push_back(asio::co_spawn(writers.executor(w), writeAll(w), asio::use_future));
  }
  // The first part is read by itself, then the rest while the close comes.
  std::string got = tlsPeer_->Read(kReadBeforeClose);
  std::thread closer([this] { stream_->Close(); });
  bool clean = false;
  got += tlsPeer_->ReadToEnd(clean);
  closer.join();
  EXPECT_TRUE(clean);

  std::map<int, int> next;
  for (std::size_t at = 0; at + kRecord <= got.size(); at += kRecord) {
    const std::string r = got.substr(at, kRecord);
    const int w = std::stoi(r);
    const int seq = std::stoi(r.substr(r.find(':') + 1));
    ASSERT_EQ(r, record(w, seq));
    ASSERT_EQ(seq, next[w]++) << "writer " << w;
  }
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(sent[w].wait_for(kHang), std::future_status::ready);
    EXPECT_GE(next[w], sent[w].get()) << "a write reported sent never arrived, writer " << w;
  }
  // The stream's thread may still be inside the post that woke the last
  // writer: it is done with it before the writers' contexts go.
  Await(stream_->executor(), asio::post(stream_->executor(), asio::use_awaitable));
}

TEST_F(TlsTest, MovesToAnotherThreadWhileIdle) {
  ConnectTls();
  Handshake();
  const asio::any_io_executor target = io_.executor(1);
  EXPECT_FALSE(stream_->MoveTo(target));
  EXPECT_TRUE(stream_->executor() == target);
  tlsPeer_->Write("after the move");
  EXPECT_EQ(ReadSome(64), "after the move");
  EXPECT_EQ(Await(target, stream_->Write(Packet("back"))), ErrorCode{});
  EXPECT_EQ(tlsPeer_->Read(4), "back");

  // Not while something is pending.
  ASSERT_FALSE(stream_->SetReadDeadline(Clock::now() + kHang));
  EXPECT_EQ(stream_->MoveTo(io_.executor(0)), asio::error::in_progress);
}

}  // namespace
}  // namespace zubrik::net::testing
