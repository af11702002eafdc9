// Many threads queue packets for one stream at once, as publishers on every
// io thread do for one subscriber: every packet arrives once, and each
// writer's packets in the order it queued them.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/io_threads.h"
#include "platform/net/stream_base.h"
#include "tests/unit/platform/net/fake_stream.h"

namespace zubrik::net {
namespace {

constexpr auto kHang = std::chrono::seconds(10);
// Every so many sends the transport takes half of what it is offered, so
// that the rest waits for the stream's own thread to send it.
constexpr int kShortSendEvery = 3;

// A transport that records the bytes it took, in order.
class RecordingStream final : public FakeStream {
 public:
  using FakeStream::FakeStream;

  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 protected:
  std::size_t TrySend(std::span<const asio::const_buffer> buffers, ErrorCode&) override {
    std::lock_guard lock(mu_);
    const std::size_t offered = asio::buffer_size(buffers);
    return Take(buffers, ++sends_ % kShortSendEvery == 0 ? offered / 2 : offered);
  }
  void AsyncSend(std::span<const asio::const_buffer> buffers, asio::cancellation_slot) override {
    std::size_t sent = 0;
    {
      std::lock_guard lock(mu_);
      sent = Take(buffers, asio::buffer_size(buffers));
    }
    asio::post(loop(), [this, sent] { SendDone({}, sent); });
  }
  void CloseTransport() override {}

 private:
  std::size_t Take(std::span<const asio::const_buffer> buffers, std::size_t count) {
    std::size_t left = count;
    for (const auto& buffer : buffers) {
      const std::size_t n = std::min(left, buffer.size());
      received_.append(static_cast<const char*>(buffer.data()), n);
      left -= n;
    }
    return count;
  }

  std::mutex mu_;
  std::string received_;
  int sends_ = 0;
};

// Writer `writer`'s packet number `seq`, all of one length.
std::string Packet(int writer, int seq) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%06d;", writer, seq);
  return text;
}

TEST(ManyWriters, NothingLostNorReordered) {
  constexpr int kIoThreads = 4;     // writers that coalesce in their turn's flush
  constexpr int kPlainThreads = 4;  // writers that send straight through
  constexpr int kPackets = 5000;    // per writer, far below the queue limit
  const std::size_t size = Packet(0, 0).size();
  IoThreads io(kIoThreads);
  io.Run();
  auto stream = std::make_shared<RecordingStream>(io.executor(0));
  auto write = [&](int writer) {
    for (int seq = 0; seq < kPackets; ++seq) {
      EXPECT_FALSE(stream->Queue(std::make_shared<const std::string>(Packet(writer, seq))));
    }
  };
  for (int i = 0; i < kIoThreads; ++i) asio::post(io.executor(i), [&write, i] { write(i); });
  std::vector<std::thread> plain;
  for (int i = 0; i < kPlainThreads; ++i) plain.emplace_back(write, kIoThreads + i);
  for (auto& thread : plain) thread.join();
  const std::size_t total = size * kPackets * (kIoThreads + kPlainThreads);
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  while (stream->Received().size() < total && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::string received = stream->Received();
  ASSERT_EQ(received.size(), total);
  std::vector<int> next(kIoThreads + kPlainThreads, 0);
  for (std::size_t at = 0; at < received.size(); at += size) {
    const int writer = std::stoi(received.substr(at, 2));
    ASSERT_GE(writer, 0);
    ASSERT_LT(writer, kIoThreads + kPlainThreads);
    ASSERT_EQ(received.substr(at, size), Packet(writer, next[writer]++));
  }
  stream->Close();
}

}  // namespace
}  // namespace zubrik::net
