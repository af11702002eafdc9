// The WebSocket stream's framing when the kernel takes its sends in pieces,
// and the wire under it.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/websocket.h"
#include "platform/net/wire.h"
#include "platform/net/ws_frame.h"
#include "tests/unit/platform/net/tls_fixture.h"

namespace zubrik::net::testing {
namespace {

// A client frame, masked with a zero key (payload unchanged).
std::string MaskedFrame(std::uint8_t opcode, const std::string& payload) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());
  frame.append(4, '\0');
  return frame + payload;
}

// The stream under test on a loopback socket with small buffers, plain or
// under TLS; the peer is a blocking client (OpenSSL's under TLS).
class WsStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    io_.Run();
    tcp::acceptor acceptor(peerIo_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_.open(tcp::v4());
    peer_.set_option(tcp::socket::receive_buffer_size(4096));
    peer_.connect(acceptor.local_endpoint());
    const asio::any_io_executor any = io_.executor(0);
    const auto* executor = any.target<TcpExecutor>();
    ASSERT_NE(executor, nullptr);
    TcpSocket server(*executor);
    acceptor.accept(server);
    server.set_option(tcp::socket::send_buffer_size(4096));
    std::shared_ptr<Wire> wire;
    if (GetParam()) {
      const TestCertificate& certificate = Certificate();
      ASSERT_FALSE(certificate.cert.empty());
      auto [tls, err] = NewServerTlsContext(certificate.cert, certificate.key);
      ASSERT_FALSE(err) << err.text();
      wire = std::make_shared<Wire>(std::move(server), tls);
      auto handshake = asio::co_spawn(any, wire->Handshake(), asio::use_future);
      client_.reset(SSL_CTX_new(TLS_client_method()));
      peerSsl_.reset(SSL_new(client_.get()));
      SSL_set_fd(peerSsl_.get(), peer_.native_handle());
      ASSERT_EQ(SSL_connect(peerSsl_.get()), 1);
      ASSERT_FALSE(handshake.get());
    } else {
      wire = std::make_shared<Wire>(std::move(server));
    }
    stream_ = ws::MakeStream(std::move(wire), "", "ws://h/mqtt", "http://o");
  }

  void PeerWrite(const std::string& bytes) {
    if (!peerSsl_) {
      asio::write(peer_, asio::buffer(bytes));
      return;
    }
    ASSERT_EQ(SSL_write(peerSsl_.get(), bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }

  void PeerRead(void* into, std::size_t n) {
    if (!peerSsl_) {
      asio::read(peer_, asio::buffer(into, n));
      return;
    }
    auto* at = static_cast<char*>(into);
    while (n > 0) {
      const int got = SSL_read(peerSsl_.get(), at, static_cast<int>(n));
      ASSERT_GT(got, 0) << "TLS read failed";
      at += got;
      n -= static_cast<std::size_t>(got);
    }
  }

  // The next server frame as (opcode, payload).
  std::pair<int, std::string> PeerFrame() {
    std::uint8_t head[2];
    PeerRead(head, sizeof head);
    EXPECT_EQ(head[0] & 0x80, 0x80) << "not a final frame";
    EXPECT_EQ(head[1] & 0x80, 0) << "masked by the server";
    std::uint64_t n = head[1] & 0x7F;
    if (n >= 126) {
      std::uint8_t ext[8];
      const std::size_t size = n == 126 ? 2 : 8;
      PeerRead(ext, size);
      n = 0;
      for (std::size_t i = 0; i < size; ++i) n = n << 8 | ext[i];
    }
    std::string payload(n, '\0');
    PeerRead(payload.data(), payload.size());
    return {head[0] & 0x0F, payload};
  }

  IoThreads io_{2};
  asio::io_context peerIo_;
  tcp::socket peer_{peerIo_};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> peerSsl_{nullptr, SSL_free};
  StreamPtr stream_;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST_P(WsStreamTest, EveryPacketLeavesAsOneFrameAndAPongGoesBetweenFrames) {
  // Sizes around the length encodings' edges, so that headers of every size
  // meet a kernel that takes only part of a send.
  std::vector<std::string> packets;
  for (int i = 0; i < 300; ++i) {
    const std::size_t size = std::vector<std::size_t>{1, 125, 126, 1000, 65535, 65536, 3000}[i % 7];
    packets.emplace_back(size, static_cast<char>('a' + i % 26));
  }
  std::vector<std::future<ErrorCode>> written;
  asio::post(stream_->executor(), asio::use_future([&] {
               for (const std::string& p : packets) {
                 written.push_back(asio::co_spawn(stream_->executor(), stream_->Write(Packet(p)),
                                                  asio::use_future));
               }
             }))
      .get();

  // A ping, then one data byte that the stream hands to its reader.
  PeerWrite(MaskedFrame(ws::kPing, "p1") + MaskedFrame(ws::kBinary, "x"));
  std::array<char, 16> room;
  auto read = asio::co_spawn(stream_->executor(), stream_->ReadSome(room), asio::use_future);

  std::size_t next = 0;
  int pongs = 0;
  while (next < packets.size() || pongs == 0) {
    auto [opcode, payload] = PeerFrame();
    if (opcode == ws::kPong) {
      EXPECT_EQ(payload, "p1");
      ++pongs;
      continue;
    }
    ASSERT_EQ(opcode, ws::kBinary);
    ASSERT_LT(next, packets.size());
    ASSERT_EQ(payload, packets[next]) << "packet " << next;
    ++next;
  }
  EXPECT_EQ(pongs, 1);
  const ReadResult got = read.get();
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(std::string(room.data(), got.bytes), "x");
  for (auto& w : written) EXPECT_FALSE(w.get());
}

// The rest of a frame that the reader had no room for (held by the TLS layer
// under TLS) comes out of AsyncRead without a TryRead before it: the socket
// has nothing more to say.
TEST_P(WsStreamTest, AsyncReadHandsOutTheRestOfAFrameHeldAlready) {
  const std::string payload(100, 'd');
  PeerWrite(MaskedFrame(ws::kBinary, payload));
  std::array<char, 10> room;
  ReadResult got = Await(stream_->executor(), stream_->ReadSome(room));
  std::string read(room.data(), got.bytes);
  while (read.size() < payload.size()) {
    // Shared with the stream, which outlives a failed wait.
    auto arrived = std::make_shared<FutureReader>();
    auto result = arrived->Result();
    asio::post(stream_->executor(), [&, arrived] { stream_->AsyncRead(room, arrived); });
    ASSERT_EQ(result.wait_for(kHang), std::future_status::ready)
        << "after " << read.size() << " bytes";
    got = result.get();
    ASSERT_FALSE(got.error) << got.error.message();
    read.append(room.data(), got.bytes);
  }
  EXPECT_EQ(read, payload);
}

TEST_P(WsStreamTest, AClientCloseIsAnsweredAndEndsTheStream) {
  PeerWrite(MaskedFrame(ws::kBinary, "ab") + MaskedFrame(ws::kClose, std::string("\x03\xe8", 2)));
  std::array<char, 16> room;
  ReadResult got = Await(stream_->executor(), stream_->ReadSome(room));
  EXPECT_EQ(std::string(room.data(), got.bytes), "ab");
  got = Await(stream_->executor(), stream_->ReadSome(room));
  EXPECT_EQ(got.error, asio::error::eof);
  EXPECT_EQ(PeerFrame(), std::make_pair(int{ws::kClose}, std::string("\x03\xe8", 2)));
}

TEST_P(WsStreamTest, AnUnmaskedFrameFailsTheReadAndIsClosedWith1002) {
  PeerWrite(std::string("\x82\x01z", 3));
  std::array<char, 16> room;
  const ReadResult got = Await(stream_->executor(), stream_->ReadSome(room));
  EXPECT_TRUE(got.error);
  EXPECT_EQ(PeerFrame(), std::make_pair(int{ws::kClose}, std::string("\x03\xea", 2)));
  // No data frame follows the close frame.
  EXPECT_TRUE(Await(stream_->executor(), stream_->Write(Packet("late"))));
}

TEST_P(WsStreamTest, MovesToAnotherThreadAndServesThere) {
  ASSERT_FALSE(stream_->MoveTo(io_.executor(1)));
  EXPECT_TRUE(stream_->executor() == io_.executor(1));
  EXPECT_FALSE(Await(stream_->executor(), stream_->Write(Packet("moved"))));
  EXPECT_EQ(PeerFrame(), std::make_pair(int{ws::kBinary}, std::string("moved")));
}

// A wire closed (or whose socket a failed move lost) never writes to its old
// descriptor number, which by then may belong to another connection.
TEST(Wire, AClosedWireNeverWritesToItsOldDescriptorNumber) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(io);
  peer.connect(acceptor.local_endpoint());
  TcpSocket server(io.get_executor());
  acceptor.accept(server);
  Wire wire(std::move(server));
  const int number = wire.socket().native_handle();
  wire.Close();
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
  ASSERT_EQ(::dup2(other[0], number), number);  // the number now names another socket

  const asio::const_buffer bytes("late", 4);
  ErrorCode error;
  EXPECT_EQ(wire.Send({&bytes, 1}, error), 0u);
  EXPECT_EQ(error, asio::error::bad_descriptor);
  std::array<char, 4> room;
  EXPECT_EQ(wire.Receive(room).error, asio::error::bad_descriptor);
  EXPECT_EQ(::recv(other[1], room.data(), room.size(), MSG_DONTWAIT), -1)
      << "the bytes went elsewhere";
  for (const int fd : {number, other[0], other[1]}) ::close(fd);
}

}  // namespace
}  // namespace zubrik::net::testing
