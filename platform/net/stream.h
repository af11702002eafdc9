// One peer connection, whatever carries it: TCP, TLS or WebSocket (plain or
// over TLS), all behind this one interface. The read loop, admission and the
// write path only ever see a Stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace zubrik::net {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The encoded bytes of one packet, shared among every connection it goes to.
using Bytes = std::shared_ptr<const std::string>;

struct ReadResult {
  ErrorCode error;        // empty on success
  std::size_t bytes = 0;  // at least 1 on success
};

// Receives the result of AsyncRead. A plain interface rather than a boxed
// handler: an idle connection's pending read then holds only a reference to
// its reader, not a heap block of its own.
class ReadListener {
 public:
  virtual void ReadDone(ReadResult result) = 0;
  virtual ~ReadListener() = default;
};
using ReadListenerPtr = std::shared_ptr<ReadListener>;

// Learns of the failure of a stream's write side.
class WriteFailureListener {
 public:
  virtual void WriteFailed(const ErrorCode& error) = 0;
  virtual ~WriteFailureListener() = default;
};

// Threading: ReadSome, TryRead, AsyncRead, SetReadDeadline, ClearReadDeadline
// and MoveTo belong to
// the stream's single reader, which runs on executor(). Write, Queue,
// OnWriteFailure and Close may be called from any thread, at any time,
// concurrently.
class Stream {
 public:
  virtual ~Stream() = default;

  // The executor that the stream's I/O completes on. It changes only by MoveTo.
  virtual asio::any_io_executor executor() const = 0;

  // Reads at least one byte into `buffer`. Fails with asio::error::eof when the
  // peer ended the stream, asio::error::timed_out when the read deadline
  // passed, asio::error::operation_aborted once the stream is closed, or the
  // transport's own error (e.g. a reset).
  virtual asio::awaitable<ReadResult> ReadSome(std::span<char> buffer) = 0;

  // Takes what has arrived without waiting: at least one byte, or a failure
  // as ReadSome gives it, or neither (no error, 0 bytes) when nothing is
  // there yet. A stream that cannot tell always says nothing is there, and
  // one may say so after a read that came back short, until it has waited
  // again: AsyncRead then finds the bytes that came meanwhile.
  virtual ReadResult TryRead(std::span<char> buffer);

  // ReadSome for a caller that does not stay suspended while it waits:
  // `reader` gets the result on executor(), and the stream keeps it until
  // then. The wait holds no coroutine frame, so that a quiet connection costs
  // little. The caller keeps the stream and `buffer` alive until the result
  // has come. By default ReadSome runs on a task of its own.
  virtual void AsyncRead(std::span<char> buffer, ReadListenerPtr reader);

  // From now on a read that is still waiting at `deadline` fails with
  // asio::error::timed_out. The stream stays open. Setting a deadline costs no
  // system call; fails only once the stream is closed.
  virtual ErrorCode SetReadDeadline(Clock::time_point deadline) = 0;
  virtual void ClearReadDeadline() = 0;

  // Sends the bytes of one whole packet after every packet handed over before
  // it; the result is the result of sending this packet. Fails with
  // asio::error::timed_out when the write queue stayed full, or made no
  // progress, for the write time limit; after such a failure (or any transport
  // error) every later Write fails too. Fails with
  // asio::error::operation_aborted once the stream is closed.
  virtual asio::awaitable<ErrorCode> Write(Bytes packet) = 0;

  // Write for a writer that must not wait for this stream (one that serves
  // another connection): hands the bytes of one whole packet over and
  // returns at once. Nothing queued or in flight: the packet is sent through
  // on the calling thread as far as the kernel takes it; the rest, or the
  // whole packet otherwise, is queued behind every packet handed over before
  // it and sent by the stream itself. A packet that would take the queue past
  // its byte limit is refused with asio::error::no_buffer_space, and that
  // failure, like one of a transport error or of a flush without progress for
  // the write time limit, is permanent and goes to the write-failure handler.
  // Fails at once as Write does when the stream has failed or is closed.
  // Success means that the stream took the packet, not that it was sent.
  virtual ErrorCode Queue(Bytes packet) = 0;

  // `listener` is told once, on executor(), when the write side fails for
  // good while the stream is open (never because of Close): the owner's turn
  // to close the connection when no writer is there to see the failure. It
  // replaces an earlier listener, and is held weakly: one that is gone by
  // then is not told.
  virtual void OnWriteFailure(std::weak_ptr<WriteFailureListener> listener) = 0;

  // Closes the stream: one non-blocking attempt to hand queued bytes to the
  // kernel, then the transport is closed and pending reads and writes fail.
  // Idempotent, thread-safe, and never waits for the peer.
  virtual void Close() = 0;

  // Addresses as text: "10.1.2.3:1883" for TCP, URLs for WebSocket. Fixed
  // when the stream is made.
  virtual const std::string& LocalAddr() const = 0;
  virtual const std::string& RemoteAddr() const = 0;

  // Moves the stream to `target` (another io thread's context), so that its
  // reads, its flushes and its timers run there from now on. Allowed only while
  // nothing is pending on the stream: no read in flight, no deadline set, no
  // write queued or in flight; otherwise fails with
  // asio::error::in_progress and the stream stays where it is. The caller then
  // continues on the new executor itself (e.g. co_await asio::post(target)).
  virtual ErrorCode MoveTo(const asio::any_io_executor& target) = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace zubrik::net
