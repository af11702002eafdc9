// Packets queued for idle streams during one turn of an io thread leave in
// one send per stream at the end of the turn; a thread that runs no turn
// flush sends each at once.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/net/io_threads.h"
#include "platform/net/stream_base.h"
#include "tests/unit/platform/net/fake_stream.h"

namespace zubrik::net {
namespace {

constexpr auto kHang = std::chrono::seconds(10);

// A transport that takes every byte at once and records how many buffers
// each send carried.
class CountingStream final : public FakeStream {
 public:
  using FakeStream::FakeStream;

  std::vector<std::size_t> Sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  std::promise<void> sent;  // the first send happened
  std::promise<void> sentTwice;

  // What this stream's reader would report of its reads: bytes still to go
  // through (true) or none (false).
  void ReaderHolds(bool bytes) { Took(ReadResult{{}, bytes ? 1U : 0U}); }

 protected:
  std::size_t TrySend(std::span<const asio::const_buffer> buffers, ErrorCode&) override {
    {
      std::lock_guard lock(mu_);
      sends_.push_back(buffers.size());
      if (sends_.size() == 1) sent.set_value();
      if (sends_.size() == 2) sentTwice.set_value();
    }
    return asio::buffer_size(buffers);
  }
  void AsyncSend(std::span<const asio::const_buffer>, asio::cancellation_slot) override {}
  void CloseTransport() override {}

 private:
  std::mutex mu_;
  std::vector<std::size_t> sends_;
};

Bytes Packet(const char* text) { return std::make_shared<const std::string>(text); }

TEST(TurnFlush, PacketsQueuedInOneTurnLeaveInOneSendPerStream) {
  IoThreads io(1);
  io.Run();
  auto first = std::make_shared<CountingStream>(io.executor(0));
  auto second = std::make_shared<CountingStream>(io.executor(0));
  asio::post(io.executor(0), [&] {
    for (const char* text : {"a", "bb", "ccc"}) {
      EXPECT_FALSE(first->Queue(Packet(text)));
    }
    EXPECT_FALSE(second->Queue(Packet("d")));
    EXPECT_TRUE(first->Sends().empty());  // nothing left before the turn ended
  });
  ASSERT_EQ(first->sent.get_future().wait_for(kHang), std::future_status::ready);
  ASSERT_EQ(second->sent.get_future().wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(first->Sends(), std::vector<std::size_t>{3});
  EXPECT_EQ(second->Sends(), std::vector<std::size_t>{1});
}

// The turn's flush waits for a reader of its thread that still goes
// through the bytes of its last read, as it queues more; with no such reader
// and nothing queued after it, it goes one turn after the packet.
TEST(TurnFlush, WaitsOnlyForAReaderWithBytesToGo) {
  for (const bool readerBusy : {true, false}) {
    SCOPED_TRACE(readerBusy ? "reader with bytes" : "no reader");
    IoThreads io(1);
    io.Run();
    auto stream = std::make_shared<CountingStream>(io.executor(0));
    asio::post(io.executor(0), [&] {
      stream->ReaderHolds(readerBusy);
      EXPECT_FALSE(stream->Queue(Packet("a")));
      // The next packet of the read, handed over in a later handler.
      asio::post(io.executor(0), [&] {
        EXPECT_FALSE(stream->Queue(Packet("b")));
        stream->ReaderHolds(false);
      });
    });
    const auto expected = readerBusy ? std::vector<std::size_t>{2} : std::vector<std::size_t>{1, 1};
    auto done = expected.size() == 1 ? stream->sent.get_future() : stream->sentTwice.get_future();
    ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(stream->Sends(), expected);
  }
}

TEST(TurnFlush, AThreadWithoutTurnFlushSendsAtOnce) {
  IoThreads io(1);  // the streams' executor; this thread queues
  auto stream = std::make_shared<CountingStream>(io.executor(0));
  EXPECT_FALSE(stream->Queue(Packet("a")));
  EXPECT_FALSE(stream->Queue(Packet("b")));
  EXPECT_EQ(stream->Sends(), (std::vector<std::size_t>{1, 1}));
}

}  // namespace
}  // namespace zubrik::net
