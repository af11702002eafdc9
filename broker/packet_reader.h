// Reads whole MQTT packets from a stream. One read takes in as much as the
// kernel holds, and every whole packet is parsed out of it before the next
// read; bytes are kept between reads only while a packet is incomplete or
// the connection is streaming, so an idle connection holds no buffer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/error/error.h"
#include "platform/mqtt/codec.h"
#include "platform/net/stream.h"

namespace zubrik::broker {

namespace asio = boost::asio;

// Bytes read while no packet is pending: small enough to live inside the
// reader, so that waiting on an idle connection allocates nothing.
inline constexpr std::size_t kIdleReadBytes = 16;
// Room added for each read once bytes are flowing.
inline constexpr std::size_t kReadChunkBytes = 16 * 1024;
// A read at least this large marks a connection that streams: it keeps its
// buffer between reads, so that the next read needs no allocation and no
// small read before it.
inline constexpr std::size_t kStreamingReadBytes = 1024;
// The largest remaining length the broker accepts: the protocol's maximum.
inline constexpr std::uint32_t kMaxPacketRemainingLength = mqtt::kMaxRemainingLength;
// The most of a string field's bytes, and the bytes of its length prefix.
inline constexpr std::uint32_t kMaxStringBytes = 65535;
inline constexpr std::uint32_t kStringPrefixBytes = 2;
// The largest remaining length a CONNECT can need: six length-prefixed
// strings (protocol name, client identifier, will topic, will message, user
// name, password) and four bytes (protocol level, flags, keep-alive). A
// peer not yet admitted claims no more of our memory than that.
inline constexpr std::uint32_t kMaxConnectRemainingLength =
    6 * (kStringPrefixBytes + kMaxStringBytes) + 4;
static_assert(kMaxConnectRemainingLength == 393'226);

struct ReadPacketResult {
  mqtt::PacketPtr packet;  // set on success
  Error error;             // a failed read, the end of the stream or bytes that cannot be framed
};

class PacketReader {
 public:
  PacketReader() = default;
  // Moves the pending bytes along: admission reads the CONNECT with its own
  // reader and hands what followed it to the connection's record.
  PacketReader(PacketReader&& other) noexcept;
  PacketReader& operator=(PacketReader&& other) noexcept;
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  // The next packet of `stream`: parsed from bytes already read when they
  // hold a whole one, otherwise read first. Only the stream's single reader
  // calls it.
  // A packet whose remaining length passes `maxRemaining` is an error as
  // soon as its length bytes are in.
  asio::awaitable<ReadPacketResult> Next(net::Stream& stream,
                                         std::uint32_t maxRemaining = kMaxPacketRemainingLength);

  // The steps of Next, for a caller that reads the stream itself: Parse
  // gives the next whole packet of the bytes already read, the error of
  // bytes that cannot be framed, or neither when more bytes are needed;
  // then the caller reads into Room() and hands the count to Commit.
  ReadPacketResult Parse(std::uint32_t maxRemaining = kMaxPacketRemainingLength);
  std::span<char> Room();
  void Commit(std::size_t bytes) noexcept;

 private:
  char* data() noexcept { return heap_ ? heap_.get() : inline_; }
  std::size_t capacity() const noexcept { return heap_ ? heapSize_ : kIdleReadBytes; }
  // Makes room for the next read: moves pending bytes to the front and grows
  // the buffer (geometrically, bounded by what has arrived) when they fill it.
  void prepareRead();
  // Gives the heap buffer back once nothing is pending.
  void release() noexcept;

  // Sizes and offsets fit 32 bits (see the bound in the source): every
  // connection's record holds a reader.
  std::unique_ptr<char[]> heap_;
  std::uint32_t heapSize_ = 0;
  std::uint32_t begin_ = 0;  // first byte not yet parsed
  std::uint32_t end_ = 0;    // one past the last byte read
  bool streaming_ = false;   // the last read filled its buffer or was large
  char inline_[kIdleReadBytes] = {};
};

}  // namespace zubrik::broker
