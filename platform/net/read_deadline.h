// The read deadline of a stream: a read that is still waiting when it
// passes fails with timed_out, the stream stays open. One timer per stream,
// made by the first read that waits under a deadline, which re-arms itself
// when it wakes early rather than being re-armed for every read.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>

#include "platform/net/stream.h"

namespace zubrik::net {

// Everything runs on the stream's executor, except that `closed` (the
// stream's flag, which outlives this) may be set from any thread.
class ReadDeadline {
 public:
  explicit ReadDeadline(const std::atomic<bool>& closed) : closed_(closed) {}

  void Set(Clock::time_point deadline) { deadline_ = deadline; }
  void Clear();

  // An error when no read may take bytes: closed, or the deadline passed.
  ErrorCode Allowed() const;
  // Before a read that waits: checks as Allowed and arms the timer for the
  // deadline, on `executor`, keeping `owner` alive while it sleeps.
  ErrorCode Begin(const asio::any_io_executor& executor, std::shared_ptr<void> owner);
  // After it: the cancellation of the wait by the deadline becomes timed_out.
  ErrorCode End(const ErrorCode& error);

  // The slot through which the deadline cancels a waiting read. Empty while
  // no deadline is set: a connected slot keeps the operation's cancellation
  // handler in memory for as long as the stream lives.
  asio::cancellation_slot Slot() { return IsSet() ? cancel_.slot() : asio::cancellation_slot(); }

  // No read waits, no deadline is set and the timer sleeps not.
  bool Idle() const { return !reading_ && !timerArmed_ && !IsSet(); }
  // Wakes the sleeping timer for good: the stream is closing.
  void Stop();
  // Drops the timer (idle only): it is made again on the next executor.
  void DropTimer() { timer_.reset(); }

 private:
  bool IsSet() const { return deadline_ != Clock::time_point::max(); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  void Arm(const asio::any_io_executor& executor, std::shared_ptr<void> owner);
  void OnTimer(std::shared_ptr<void> owner);

  const std::atomic<bool>& closed_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool reading_ = false;     // a read that waits is under way
  bool timerArmed_ = false;  // the timer sleeps (maybe for an older deadline)
  bool timedOut_ = false;    // the timer cancelled the waiting read
  std::unique_ptr<asio::steady_timer> timer_;
  asio::cancellation_signal cancel_;
};

}  // namespace zubrik::net
