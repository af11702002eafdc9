#include "platform/net/read_deadline.h"

#include <boost/asio/error.hpp>

#include <utility>

namespace zubrik::net {

void ReadDeadline::Clear() {
  deadline_ = Clock::time_point::max();
  // Woken now rather than at the old deadline: while it sleeps the stream
  // is not idle and cannot move.
  if (timerArmed_) timer_->cancel();
}

ErrorCode ReadDeadline::Allowed() const {
  if (Closed()) return asio::error::operation_aborted;
  if (IsSet() && deadline_ <= Clock::now()) return asio::error::timed_out;
  return {};
}

ErrorCode ReadDeadline::Begin(const asio::any_io_executor& executor, std::shared_ptr<void> owner) {
  if (const ErrorCode error = Allowed()) return error;
  if (IsSet()) Arm(executor, std::move(owner));
  reading_ = true;
  return {};
}

ErrorCode ReadDeadline::End(const ErrorCode& error) {
  reading_ = false;
  if (timedOut_) {
    timedOut_ = false;
    if (error == asio::error::operation_aborted && !Closed()) return asio::error::timed_out;
  }
  return error;
}

void ReadDeadline::Stop() {
  if (timer_) timer_->cancel();
}

void ReadDeadline::Arm(const asio::any_io_executor& executor, std::shared_ptr<void> owner) {
  if (timerArmed_) {
    // Only a deadline moved earlier needs the sleeping timer woken; the usual
    // later one is found when the timer wakes at the old time.
    if (timer_->expiry() > deadline_) timer_->cancel();
    return;
  }
  timerArmed_ = true;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(executor);
  timer_->expires_at(deadline_);
  timer_->async_wait(
      [this, owner = std::move(owner)](const ErrorCode&) mutable { OnTimer(std::move(owner)); });
}

void ReadDeadline::OnTimer(std::shared_ptr<void> owner) {
  timerArmed_ = false;
  if (Closed() || !IsSet()) {
    return;  // the next read with a deadline arms it again
  }
  if (Clock::now() < deadline_) {
    Arm(timer_->get_executor(), std::move(owner));
  } else if (reading_) {
    timedOut_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace zubrik::net
