#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "tests/unit/platform/net/fixture.h"

namespace zubrik::net::testing {
namespace {

using namespace std::chrono_literals;

class StreamTest : public StreamPair {
 protected:
  void TearDown() override {
    if (stream_) stream_->Close();
  }

  asio::awaitable<ErrorCode> Write(std::string text) {
    co_return co_await stream_->Write(Packet(std::move(text)));
  }

  asio::awaitable<ReadResult> Read(std::string& into) {
    std::array<char, 4096> buffer;
    auto result = co_await stream_->ReadSome(buffer);
    into.assign(buffer.data(), result.bytes);
    co_return result;
  }

  asio::any_io_executor executor() { return stream_->executor(); }
};

TEST_F(StreamTest, CarriesBytesBothWaysAndNamesItsEnds) {
  Connect();
  EXPECT_EQ(Await(executor(), Write("hello")), ErrorCode{});
  EXPECT_EQ(PeerRead(5), "hello");

  asio::write(peer_, asio::buffer(std::string("world")));
  std::string got;
  auto result = Await(executor(), Read(got));
  EXPECT_EQ(result.error, ErrorCode{});
  EXPECT_EQ(got, "world");

  const auto peerPort = std::to_string(peer_.local_endpoint().port());
  EXPECT_EQ(stream_->RemoteAddr(), "127.0.0.1:" + peerPort);
  EXPECT_EQ(stream_->LocalAddr(), "127.0.0.1:" + std::to_string(peer_.remote_endpoint().port()));

  peer_.close();
  result = Await(executor(), Read(got));
  EXPECT_EQ(result.error, asio::error::eof);
}

// Records of fixed size: writer number, sequence number, filler.
constexpr std::size_t kRecord = 256;
std::string Record(int writer, int seq) {
  std::string r = std::to_string(writer) + ":" + std::to_string(seq) + ":";
  r.resize(kRecord, static_cast<char>('a' + writer));
  return r;
}

asio::awaitable<int> WriteRecords(StreamPtr stream, int writer, int count) {
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    if (co_await stream->Write(Packet(Record(writer, i)))) ++failed;
  }
  co_return failed;
}

// Writers on several threads, a peer that reads slowly at first and a small
// send buffer: writes go straight through, queue, and share flushes, and yet
// every packet arrives whole and each writer's packets in its order.
TEST_F(StreamTest, ConcurrentWritersKeepPacketsWholeAndInOrder) {
  Connect({}, 4096);
  constexpr int kWriters = 4;
  constexpr int kPackets = 500;
  IoThreads writers(kWriters);
  writers.Run();
  std::vector<std::future<int>> failures;
  for (int w = 0; w < kWriters; ++w) {
    failures.push_back(
        asio::co_spawn(writers.executor(w), WriteRecords(stream_, w, kPackets), asio::use_future));
  }
  std::this_thread::sleep_for(50ms);  // let the queue fill while nobody reads
  std::map<int, int> next;
  for (int n = 0; n < kWriters * kPackets; ++n) {
    const std::string r = PeerRead(kRecord);
    const int w = std::stoi(r);
    const int seq = std::stoi(r.substr(r.find(':') + 1));
    ASSERT_EQ(r, Record(w, seq));
    ASSERT_EQ(seq, next[w]++) << "writer " << w;
  }
  for (auto& f : failures) {
    EXPECT_EQ(f.get(), 0);
  }
}

// Writes records until one fails; returns how many were sent, or -1 when the
// failure was not the close's or a write after it did not fail too.
asio::awaitable<int> WriteUntilClosed(StreamPtr stream, int writer, int count) {
  for (int sent = 0; sent < count; ++sent) {
    if (const ErrorCode error = co_await stream->Write(Packet(Record(writer, sent)))) {
      const ErrorCode later = co_await stream->Write(Packet(Record(writer, sent)));
      const bool closed = error == asio::error::operation_aborted && later == error;
      co_return closed ? sent : -1;
    }
  }
  co_return count;
}

// Writers on many threads share the sends of one connection while another
// thread closes it: every packet reported sent reaches the peer, whole and in
// its writer's order, each writer's writes fail from some point on, and the
// peer then sees the end of the stream (at most the last packet arrives cut).
TEST_F(StreamTest, CloseWhileWritersOnManyThreadsShareTheSends) {
  Connect();
  constexpr int kWriters = 8;
  constexpr int kPackets = 20000;
  constexpr std::size_t kReadBeforeClose = 1 << 20;
  IoThreads writers(kWriters);
  writers.Run();
  std::vector<std::future<int>> sent;
  for (int w = 0; w < kWriters; ++w) {
    sent.push_back(asio::co_spawn(writers.executor(w), WriteUntilClosed(stream_, w, kPackets),
                                  asio::use_future));
  }
  std::thread closer;
  auto received = std::async(std::launch::async, [this, &closer] {
    std::string got;
    std::array<char, 65536> chunk;
    ErrorCode error;
    while (!error) {
      got.append(chunk.data(), peer_.read_some(asio::buffer(chunk), error));
      if (got.size() >= kReadBeforeClose && !closer.joinable()) {
        closer = std::thread([this] { stream_->Close(); });
      }
    }
    EXPECT_EQ(error, asio::error::eof);
    return got;
  });
  ASSERT_EQ(received.wait_for(kHang), std::future_status::ready);
  closer.join();
  const std::string got = received.get();
  std::map<int, int> next;
  std::size_t at = 0;
  for (; at + kRecord <= got.size(); at += kRecord) {
    const std::string r = got.substr(at, kRecord);
    const int w = std::stoi(r);
    const int seq = std::stoi(r.substr(r.find(':') + 1));
    ASSERT_EQ(r, Record(w, seq));
    ASSERT_EQ(seq, next[w]++) << "writer " << w;
  }
  int total = 0;
  for (int w = 0; w < kWriters; ++w) {
    ASSERT_EQ(sent[w].wait_for(kHang), std::future_status::ready);
    const int n = sent[w].get();
    ASSERT_GE(n, 0) << "writer " << w;
    EXPECT_GE(next[w], n) << "writer " << w;
    total += n;
  }
  EXPECT_LT(total, kWriters * kPackets) << "the close came after every write";
}

// A packet far larger than the socket buffers is taken in parts while the
// peer reads slowly; the write completes once the last part is sent.
TEST_F(StreamTest, LargePacketIsSentInPartsToASlowReader) {
  Connect({}, 4096, 4096);
  std::string big(2 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  auto result = asio::co_spawn(executor(), Write(big), asio::use_future);
  std::string got;
  while (got.size() < big.size()) {
    std::this_thread::sleep_for(1ms);
    std::array<char, 65536> chunk;
    got.append(chunk.data(), peer_.read_some(asio::buffer(chunk)));
  }
  EXPECT_EQ(got, big);
  ASSERT_EQ(result.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(result.get(), ErrorCode{});
}

// The peer never reads: a flush that makes no progress, and a writer that
// waits for room, both fail with a time-out after the (shortened) limit, and
// the stream refuses later writes.
TEST_F(StreamTest, StalledQueueTimesOut) {
  Connect({.maxQueuedBytes = 64 << 10, .timeout = 100ms}, 4096, 4096);
  auto first = asio::co_spawn(executor(), Write(std::string(1 << 20, 'x')), asio::use_future);
  // Same executor: the first has queued its rest before the second starts.
  auto second = asio::co_spawn(executor(), Write("behind a full queue"), asio::use_future);
  ASSERT_EQ(first.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(first.get(), asio::error::timed_out);
  ASSERT_EQ(second.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(second.get(), asio::error::timed_out);
  EXPECT_EQ(Await(executor(), Write("later")), asio::error::timed_out);
}

// Learns of the stream's write failure, once. The stream holds the listener
// weakly: the caller keeps it.
std::shared_ptr<FutureWriteFailure> WatchWriteFailure(Stream& stream) {
  auto listener = std::make_shared<FutureWriteFailure>();
  stream.OnWriteFailure(listener);
  return listener;
}

// A writer for another connection never waits for a peer that stopped
// reading: each copy is taken at once, until one would take the queue past
// its limit; that one is refused, the stream fails for good and its owner
// learns of it.
TEST_F(StreamTest, QueueNeverWaitsAndRefusesACopyPastTheLimit) {
  Connect({.maxQueuedBytes = 64 << 10, .timeout = 1h}, 4096, 4096);
  const auto watch = WatchWriteFailure(*stream_);
  auto failure = watch->Failure();
  constexpr std::size_t kCopy = 8 << 10;
  constexpr int kMostCopies = 1000;  // far more than the socket and the queue hold
  ErrorCode refused;
  int taken = 0;
  while (!refused && taken < kMostCopies) {
    refused = stream_->Queue(Packet(std::string(kCopy, 'q')));
    taken += refused ? 0 : 1;
  }
  EXPECT_EQ(refused, asio::error::no_buffer_space);
  EXPECT_GT(taken, 0);
  ASSERT_EQ(failure.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(failure.get(), asio::error::no_buffer_space);
  EXPECT_EQ(stream_->Queue(Packet("x")), asio::error::no_buffer_space);
  EXPECT_EQ(Await(executor(), Write("own")), asio::error::no_buffer_space);
}

// Copies within the limit that make no progress for the write time limit
// fail the stream from its own side; a Close afterwards reports nothing.
TEST_F(StreamTest, QueuedCopiesWithoutProgressTimeOut) {
  Connect({.maxQueuedBytes = 4 << 20, .timeout = 100ms}, 4096, 4096);
  const auto watch = WatchWriteFailure(*stream_);
  auto failure = watch->Failure();
  for (int i = 0; i < 64; ++i) {
    ASSERT_FALSE(stream_->Queue(Packet(std::string(16 << 10, 'q'))));
  }
  ASSERT_EQ(failure.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(failure.get(), asio::error::timed_out);
  EXPECT_EQ(stream_->Queue(Packet("x")), asio::error::timed_out);
}

// Close is not a write failure: the listener is never told.
TEST_F(StreamTest, CloseDoesNotReportAWriteFailure) {
  Connect({.maxQueuedBytes = 4 << 20, .timeout = 1h}, 4096, 4096);
  const auto watch = WatchWriteFailure(*stream_);
  auto failure = watch->Failure();
  ASSERT_FALSE(stream_->Queue(Packet(std::string(1 << 20, 'q'))));
  stream_->Close();
  EXPECT_EQ(stream_->Queue(Packet("x")), asio::error::operation_aborted);
  // The close and whatever it posted have run on the stream's thread.
  for (int turn = 0; turn < 2; ++turn) {
    Await(executor(), asio::post(executor(), asio::use_awaitable));
  }
  EXPECT_EQ(failure.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(StreamTest, DeadlineFailsTheReadButKeepsTheStream) {
  Connect();
  std::string got;
  ASSERT_FALSE(stream_->SetReadDeadline(Clock::now() + 50ms));
  EXPECT_EQ(Await(executor(), Read(got)).error, asio::error::timed_out);
  // A deadline already passed fails the read at once.
  EXPECT_EQ(Await(executor(), Read(got)).error, asio::error::timed_out);

  // Moved on, the deadline lets a read that gets its bytes in time through.
  ASSERT_FALSE(stream_->SetReadDeadline(Clock::now() + 5s));
  asio::write(peer_, asio::buffer(std::string("ping")));
  EXPECT_EQ(Await(executor(), Read(got)).error, ErrorCode{});
  EXPECT_EQ(got, "ping");

  stream_->ClearReadDeadline();
  EXPECT_EQ(Await(executor(), Write("still open")), ErrorCode{});
  EXPECT_EQ(PeerRead(10), "still open");
}

TEST_F(StreamTest, DeadlineMovedEarlierWakesTheTimer) {
  Connect();
  std::string got;
  ASSERT_FALSE(stream_->SetReadDeadline(Clock::now() + 1h));
  auto pending = asio::co_spawn(executor(), Read(got), asio::use_future);
  std::this_thread::sleep_for(20ms);
  auto shorten = [this]() -> asio::awaitable<void> {
    stream_->SetReadDeadline(Clock::now() + 10ms);
    co_return;
  };
  Await(executor(), shorten());
  // The read in flight keeps its timer; the next read honours the earlier time.
  peer_.write_some(asio::buffer("x", 1));
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(pending.get().error, ErrorCode{});
  EXPECT_EQ(Await(executor(), Read(got)).error, asio::error::timed_out);
}

// Close neither waits for the stalled peer nor leaves a writer or the reader
// hanging; both fail, and later calls do too.
TEST_F(StreamTest, CloseDuringAStalledWriteReturnsPromptly) {
  Connect({}, 4096, 4096);
  auto write = asio::co_spawn(executor(), Write(std::string(4 << 20, 'x')), asio::use_future);
  std::string got;
  auto read = asio::co_spawn(executor(), Read(got), asio::use_future);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(write.wait_for(0s), std::future_status::timeout);

  std::thread other([this] { stream_->Close(); });
  other.join();
  stream_->Close();  // idempotent
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), asio::error::operation_aborted);
  ASSERT_EQ(read.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(read.get().error, asio::error::operation_aborted);
  EXPECT_EQ(Await(executor(), Write("after")), asio::error::operation_aborted);
  EXPECT_TRUE(stream_->SetReadDeadline(Clock::now()));
}

// Blocks the executor's thread until released, so that a test can order what
// that thread does next.
class Blocker {
 public:
  explicit Blocker(const asio::any_io_executor& executor) {
    asio::post(executor, [this] { released_.get_future().wait(); });
  }
  ~Blocker() { Release(); }
  void Release() {
    if (!done_) {
      done_ = true;
      released_.set_value();
    }
  }

 private:
  std::promise<void> released_;
  bool done_ = false;
};

// Reads what the peer's kernel holds until nothing more comes for a while.
std::size_t Drain(tcp::socket& peer) {
  std::size_t total = 0;
  std::array<char, 65536> chunk;
  peer.non_blocking(true);
  for (int quiet = 0; quiet < 20;) {
    ErrorCode error;
    const std::size_t n = peer.read_some(asio::buffer(chunk), error);
    if (error == asio::error::would_block) {
      ++quiet;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (error) {
      break;
    } else {
      total += n;
      quiet = 0;
    }
  }
  peer.non_blocking(false);
  return total;
}

// The flush waits for the kernel to take bytes; the peer makes room, and the
// stream is closed before its thread notices: Close itself still hands the
// queued bytes over.
TEST_F(StreamTest, CloseHandsQueuedBytesToTheKernel) {
  Connect({}, 4096, 4096);
  Blocker first(executor());
  // From another thread: goes straight through in part, queues the rest.
  auto write = asio::co_spawn(io_.executor(1), Write(std::string(1 << 20, 'x')), asio::use_future);
  std::this_thread::sleep_for(20ms);
  Blocker second(executor());  // runs after the flush has found the kernel full
  first.Release();
  const std::size_t before = Drain(peer_);
  ASSERT_GT(before, 0u);
  stream_->Close();
  second.Release();
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), asio::error::operation_aborted);

  std::size_t after = 0;
  std::array<char, 65536> chunk;
  ErrorCode error;
  while (!error) after += peer_.read_some(asio::buffer(chunk), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_GT(after, 0u);
}

TEST_F(StreamTest, BytesWrittenBeforeCloseReachThePeer) {
  Connect();
  EXPECT_EQ(Await(executor(), Write("goodbye")), ErrorCode{});
  stream_->Close();
  EXPECT_EQ(PeerRead(7), "goodbye");
  std::array<char, 1> rest;
  ErrorCode error;
  peer_.read_some(asio::buffer(rest), error);
  EXPECT_EQ(error, asio::error::eof);
}

// A peer that resets the connection makes writes fail with an error value,
// never a signal, even with SIGPIPE at its default.
TEST_F(StreamTest, WriteToAResetPeerIsAnError) {
  Connect();
  peer_.set_option(asio::socket_base::linger(true, 0));
  peer_.close();
  ErrorCode error;
  for (int i = 0; i < 100 && !error; ++i) {
    error = Await(executor(), Write("into the void"));
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(error == asio::error::connection_reset || error == asio::error::broken_pipe)
      << error.message();
}

TEST_F(StreamTest, MovesToAnotherThreadWhileIdle) {
  Connect();
  const auto target = io_.executor(1);
  ASSERT_FALSE(stream_->MoveTo(target));
  EXPECT_TRUE(stream_->executor() == target);
  EXPECT_EQ(Await(target, Write("moved")), ErrorCode{});
  EXPECT_EQ(PeerRead(5), "moved");
  asio::write(peer_, asio::buffer(std::string("back")));
  std::string got;
  EXPECT_EQ(Await(target, Read(got)).error, ErrorCode{});
  EXPECT_EQ(got, "back");

  // Not while a deadline is pending.
  ASSERT_FALSE(stream_->SetReadDeadline(Clock::now() + 1h));
  EXPECT_EQ(stream_->MoveTo(io_.executor(0)), asio::error::in_progress);
}

// A flush that had to wait for the peer leaves nothing behind once the peer
// has read everything (its write timer included): the stream can move.
TEST_F(StreamTest, MovesOnceAStalledFlushHasDrained) {
  Connect({.timeout = 1h}, 4096, 4096);
  const std::string big(1 << 20, 'x');
  auto write = asio::co_spawn(executor(), Write(big), asio::use_future);
  EXPECT_EQ(PeerRead(big.size()), big);
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), ErrorCode{});
  const auto target = io_.executor(1);
  const auto deadline = std::chrono::steady_clock::now() + kHang;
  ErrorCode moved = asio::error::in_progress;
  while (moved == asio::error::in_progress && std::chrono::steady_clock::now() < deadline) {
    moved = stream_->MoveTo(target);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(moved, ErrorCode{});
  EXPECT_EQ(Await(target, Write("moved")), ErrorCode{});
  EXPECT_EQ(PeerRead(5), "moved");
}

// The reads of a loop that waits without a suspended task: TryRead takes
// what has arrived and never waits; AsyncRead hands the next bytes to its
// handler, and a waiting AsyncRead ends by the deadline or by Close.
TEST_F(StreamTest, ReadsThatNeverSuspendTheCaller) {
  Connect();
  std::array<char, 16> buffer{};
  auto tryRead = [&]() -> asio::awaitable<ReadResult> { co_return stream_->TryRead(buffer); };
  auto asyncRead = [&] {
    auto done = std::make_shared<FutureReader>();
    auto result = done->Result();
    asio::post(executor(), [&, done] { stream_->AsyncRead(buffer, done); });
    return result;
  };
  auto text = [&](const ReadResult& got) { return std::string(buffer.data(), got.bytes); };

  ReadResult got = Await(executor(), tryRead());
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes, 0U);

  std::future<ReadResult> pending = asyncRead();
  asio::write(peer_, asio::buffer(std::string("abc")));
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
  got = pending.get();
  EXPECT_FALSE(got.error);
  EXPECT_EQ(text(got), "abc");

  // That read came back short: TryRead does not read again before a wait,
  // and the wait still sees bytes that arrived before it began.
  // (Loopback delivers the bytes within the peer's write.)
  asio::write(peer_, asio::buffer(std::string("de")));
  got = Await(executor(), tryRead());
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.bytes, 0U);
  pending = asyncRead();
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(text(pending.get()), "de");

  // A read that fills the buffer is followed by TryRead taking the rest.
  asio::write(peer_, asio::buffer(std::string(buffer.size() + 2, 'x')));
  pending = asyncRead();
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(pending.get().bytes, buffer.size());
  got = Await(executor(), tryRead());
  EXPECT_EQ(text(got), "xx");

  ASSERT_FALSE(stream_->SetReadDeadline(Clock::now() + 20ms));
  pending = asyncRead();
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(pending.get().error, asio::error::timed_out);
  EXPECT_EQ(Await(executor(), tryRead()).error, asio::error::timed_out);
  stream_->ClearReadDeadline();

  pending = asyncRead();
  std::this_thread::sleep_for(20ms);
  stream_->Close();
  ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(pending.get().error, asio::error::operation_aborted);
  EXPECT_EQ(Await(executor(), tryRead()).error, asio::error::operation_aborted);
}

}  // namespace
}  // namespace zubrik::net::testing
