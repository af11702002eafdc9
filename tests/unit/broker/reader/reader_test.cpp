#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "broker/packet_reader.h"
#include "platform/mqtt/codec.h"
#include "tests/unit/broker/wire.h"
#include "tests/unit/fake_stream.h"

namespace zubrik::broker {
namespace {

std::string publishWire(std::size_t payloadSize) {
  mqtt::PublishPacket publish;
  publish.topicName = "a/b";
  publish.payload.assign(payloadSize, 'x');
  return wire(publish);
}

// Reads packets until the reader fails; returns them, the error and, for
// each packet, how many bytes the stream had served when it came out.
struct Drained {
  std::vector<mqtt::PacketPtr> packets;
  std::vector<std::size_t> servedAt;
  Error error;
};

Drained drain(PacketReader& reader, FakeStream& stream, std::size_t limit = 1000,
              std::uint32_t maxRemaining = kMaxPacketRemainingLength) {
  asio::io_context io;
  Drained out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (out.packets.size() < limit) {
          ReadPacketResult r = co_await reader.Next(stream, maxRemaining);
          if (r.error) {
            out.error = r.error;
            co_return;
          }
          out.packets.push_back(std::move(r.packet));
          out.servedAt.push_back(stream.served());
        }
      },
      asio::detached);
  io.run();
  return out;
}

// Whether a read went into the reader's own storage: a reader that reads
// there holds no heap buffer.
bool inPlace(const PacketReader& reader, const char* at) {
  const auto* begin = reinterpret_cast<const char*>(&reader);
  const std::less<const char*> before;
  return !before(at, begin) && before(at, begin + sizeof reader);
}

// The most bytes that any read had room for.
std::size_t largestRead(const FakeStream& stream) {
  std::size_t largest = 0;
  for (const FakeStream::Read& read : stream.reads()) largest = std::max(largest, read.room);
  return largest;
}

TEST(PacketReader, ParsesEveryWholePacketOfOneReadBeforeReadingAgain) {
  asio::io_context io;
  const std::vector<std::string> sent = {wire(mqtt::PingreqPacket{}), publishWire(10),
                                         wire(mqtt::PingreqPacket{}), publishWire(3000),
                                         wire(mqtt::PingreqPacket{}), wire(mqtt::PingreqPacket{})};
  std::string all;
  for (const std::string& packet : sent) all += packet;
  // One chunk: how much each read takes is the reader's choice.
  FakeStream stream(io.get_executor(), {all});
  PacketReader reader;
  Drained got = drain(reader, stream);
  ASSERT_EQ(got.packets.size(), sent.size());
  EXPECT_EQ(got.error.code(), net::ErrorCode(asio::error::eof));
  const std::vector<FakeStream::Read> reads = stream.reads();
  EXPECT_GT(reads.size(), 2u);  // the packets did span reads
  std::size_t end = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    end += sent[i].size();
    EXPECT_EQ(wire(*got.packets[i]), sent[i]) << "packet " << i;
    // Handed out by the read that completed it, before any further read.
    const auto byRead = std::find_if(reads.begin(), reads.end(), [&](const FakeStream::Read& read) {
      return read.servedAfter >= end;
    });
    ASSERT_NE(byRead, reads.end()) << "packet " << i;
    EXPECT_EQ(got.servedAt[i], byRead->servedAfter) << "packet " << i;
  }
}

// Memory per idle connection: a quiet connection's reader waits without a
// heap buffer, also once a burst has made it take one.
TEST(PacketReader, AnIdleReaderHoldsNoHeapBuffer) {
  asio::io_context io;
  std::string burst;
  while (burst.size() < 2 * kStreamingReadBytes) burst += wire(mqtt::PingreqPacket{});
  const std::string ping = wire(mqtt::PingreqPacket{});
  FakeStream stream(io.get_executor(), {ping, burst, burst, ping, ping});
  PacketReader reader;
  Drained got = drain(reader, stream, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(got.packets.size(), 3 + 2 * burst.size() / ping.size());
  const std::vector<FakeStream::Read> reads = stream.reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_TRUE(inPlace(reader, reads.front().into));  // fresh: the first ping
  EXPECT_FALSE(std::all_of(reads.begin(), reads.end(), [&](const FakeStream::Read& read) {
    return inPlace(reader, read.into);
  }));                                              // the bursts
  EXPECT_TRUE(inPlace(reader, reads.back().into));  // quiet again: the wait for the end
}

TEST(PacketReader, AssemblesPacketsThatArriveByteByByte) {
  asio::io_context io;
  const std::string bytes = publishWire(300) + wire(mqtt::DisconnectPacket{});
  std::deque<std::string> chunks;
  for (char c : bytes) chunks.emplace_back(1, c);
  FakeStream stream(io.get_executor(), chunks);
  PacketReader reader;
  Drained got = drain(reader, stream);
  ASSERT_EQ(got.packets.size(), 2u);
  const auto& publish = static_cast<const mqtt::PublishPacket&>(*got.packets[0]);
  EXPECT_EQ(publish.topicName, "a/b");
  EXPECT_EQ(publish.payload, std::string(300, 'x'));
  EXPECT_EQ(got.packets[1]->type(), mqtt::PacketType::DISCONNECT);
}

TEST(PacketReader, GrowsForALargePacketOnlyAsItsBytesArrive) {
  asio::io_context io;
  const std::size_t size = 1'000'000;
  const std::string bytes = publishWire(size);
  std::deque<std::string> chunks;
  for (std::size_t at = 0; at < bytes.size(); at += 4096) chunks.push_back(bytes.substr(at, 4096));
  FakeStream stream(io.get_executor(), chunks);
  PacketReader reader;
  Drained got = drain(reader, stream, 1);
  ASSERT_EQ(got.packets.size(), 1u);
  EXPECT_EQ(static_cast<const mqtt::PublishPacket&>(*got.packets[0]).payload.size(), size);
  // The buffer never ran far ahead of the bytes that had come in.
  EXPECT_LE(largestRead(stream), 2 * bytes.size());
}

TEST(PacketReader, ALyingLengthCostsNothingUntilItsBytesCome) {
  asio::io_context io;
  // A PUBLISH that claims the largest remaining length and sends 3 bytes.
  FakeStream stream(io.get_executor(), {std::string("\x30\xff\xff\xff\x7f"
                                                    "abc",
                                                    8)});
  PacketReader reader;
  Drained got = drain(reader, stream);
  EXPECT_TRUE(got.packets.empty());
  EXPECT_TRUE(got.error);
  EXPECT_LE(largestRead(stream), 2 * kReadChunkBytes);
}

// A remaining length as the fixed header carries it.
std::string lengthBytes(std::uint32_t n) {
  std::string out;
  do {
    char byte = static_cast<char>(n % 128);
    n /= 128;
    if (n != 0) byte = static_cast<char>(byte | 0x80);
    out += byte;
  } while (n != 0);
  return out;
}

// Under the CONNECT bound a longer claim fails as soon as its length bytes
// are in, before any of its body; the longest a CONNECT can need waits for
// its bytes (here: the end of the stream).
TEST(PacketReader, ALengthPastTheBoundFailsAtOnce) {
  const net::ErrorCode eof = asio::error::eof;
  struct Case {
    std::uint32_t claimed;
    bool refused;
  };
  for (const Case tc :
       {Case{kMaxConnectRemainingLength + 1, true}, Case{kMaxPacketRemainingLength, true},
        Case{kMaxConnectRemainingLength, false}}) {
    asio::io_context io;
    FakeStream stream(io.get_executor(), {"\x10" + lengthBytes(tc.claimed)});
    PacketReader reader;
    Drained got = drain(reader, stream, 1, kMaxConnectRemainingLength);
    EXPECT_TRUE(got.packets.empty());
    EXPECT_EQ(got.error.code() != eof, tc.refused) << tc.claimed << ": " << got.error.text();
  }
}

TEST(PacketReader, BytesThatCannotBeFramedAreAnError) {
  const std::vector<std::string> malformed = {
      std::string("\x00\x00", 2),                  // packet type 0
      std::string("\xf0\x00", 2),                  // packet type 15
      std::string("\x30\xff\xff\xff\xff\x01", 6),  // a fifth length byte
  };
  for (const std::string& bytes : malformed) {
    asio::io_context io;
    FakeStream stream(io.get_executor(), {bytes, wire(mqtt::PingreqPacket{})});
    PacketReader reader;
    Drained got = drain(reader, stream);
    EXPECT_TRUE(got.packets.empty());
    EXPECT_TRUE(got.error);
    EXPECT_NE(got.error.code(), net::ErrorCode(asio::error::eof)) << got.error.text();
  }
}

TEST(PacketReader, MovingTheReaderKeepsWhatFollowedThePacketRead) {
  asio::io_context io;
  mqtt::ConnectPacket connect;
  connect.protocolName = "MQTT";
  connect.protocolVersion = 4;
  connect.clientIdentifier = "client-one";  // longer than the idle read
  FakeStream stream(io.get_executor(), {wire(connect) + wire(mqtt::PingreqPacket{})});
  PacketReader first;
  Drained got = drain(first, stream, 1);
  ASSERT_EQ(got.packets.size(), 1u);
  ASSERT_EQ(got.packets[0]->type(), mqtt::PacketType::CONNECT);
  const std::size_t readsBefore = stream.reads().size();

  PacketReader moved = std::move(first);
  Drained rest = drain(moved, stream, 1);
  ASSERT_EQ(rest.packets.size(), 1u);
  EXPECT_EQ(rest.packets[0]->type(), mqtt::PacketType::PINGREQ);
  EXPECT_EQ(stream.reads().size(), readsBefore);  // parsed from the moved bytes, no read
}

}  // namespace
}  // namespace zubrik::broker
