#include "broker/packet_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

namespace zubrik::broker {

namespace {

// The largest fixed header: the type byte and four bytes of remaining length.
constexpr std::uint64_t kMaxFixedHeaderBytes = 5;

// Pending bytes never exceed one packet, since every whole packet is parsed
// out before the next read, and the buffer grows to at most twice the
// pending bytes plus one chunk; so 32-bit sizes and offsets suffice.
static_assert(2 * (kMaxPacketRemainingLength + kMaxFixedHeaderBytes) + kReadChunkBytes <=
              std::numeric_limits<std::uint32_t>::max());

}  // namespace

PacketReader::PacketReader(PacketReader&& other) noexcept { *this = std::move(other); }

PacketReader& PacketReader::operator=(PacketReader&& other) noexcept {
  if (this != &other) {
    heap_ = std::move(other.heap_);
    heapSize_ = std::exchange(other.heapSize_, 0);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    streaming_ = std::exchange(other.streaming_, false);
    std::memcpy(inline_, other.inline_, sizeof inline_);
  }
  return *this;
}

void PacketReader::release() noexcept {
  heap_.reset();
  heapSize_ = 0;
}

void PacketReader::prepareRead() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A read that filled the buffer left more in the kernel, most likely:
    // take it in with room to spare instead of a little at a time.
    if (!heap_ && streaming_) {
      heap_ = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
      heapSize_ = kReadChunkBytes;
    }
    return;
  }
  if (begin_ > 0) {
    std::memmove(data(), data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity() - end_ >= kReadChunkBytes) return;
  // Doubling keeps a large packet's copies few, and the buffer never exceeds
  // twice the bytes that have actually arrived (plus one chunk): a remaining
  // length that lies costs nothing until its bytes come.
  const std::size_t size = std::max<std::size_t>(end_ + kReadChunkBytes, 2 * std::size_t{end_});
  auto grown = std::make_unique_for_overwrite<char[]>(size);
  std::memcpy(grown.get(), data(), end_);
  heap_ = std::move(grown);
  heapSize_ = static_cast<std::uint32_t>(size);
}

ReadPacketResult PacketReader::Parse(std::uint32_t maxRemaining) {
  if (begin_ == end_) return {};
  mqtt::ParseResult parsed =
      mqtt::Parse(std::string_view(data() + begin_, end_ - begin_), maxRemaining);
  switch (parsed.status) {
    case mqtt::ParseStatus::Malformed:
      return {nullptr, std::move(parsed.error)};
    case mqtt::ParseStatus::NeedMore:
      return {};
    case mqtt::ParseStatus::Packet:
      break;
  }
  begin_ += parsed.consumed;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (!streaming_) release();
  }
  return {std::move(parsed.packet), Error{}};
}

std::span<char> PacketReader::Room() {
  prepareRead();
  return {data() + end_, capacity() - end_};
}

void PacketReader::Commit(std::size_t bytes) noexcept {
  streaming_ = bytes == capacity() - end_ || bytes >= kStreamingReadBytes;
  end_ += bytes;
}

asio::awaitable<ReadPacketResult> PacketReader::Next(net::Stream& stream,
                                                     std::uint32_t maxRemaining) {
  for (;;) {
    ReadPacketResult next = Parse(maxRemaining);
    if (next.packet || next.error) co_return next;
    const net::ReadResult read = co_await stream.ReadSome(Room());
    if (read.error) co_return ReadPacketResult{nullptr, Error(read.error)};
    Commit(read.bytes);
  }
}

}  // namespace zubrik::broker
