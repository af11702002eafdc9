/*
 * Runs a set of client connections on one thread around a single epoll wait. Each turn of Main
 * reads the run's phase, pumps the publishers if the phase calls for it, waits, and hands events
 * to the connections or drains the loop's own descriptors. Connections call back into the loop
 * when a handshake or goodbye ends, which starts the next connection or lets the loop finish. Init
 * and the Add calls come before Start, and Join before results are read or the loop is destroyed.
 */
#include "bench/loadgen/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench/loadgen/connection.h"
#include "bench/loadgen/roles.h"

namespace zubrik::loadgen {
namespace {

constexpr int kMaxEvents = 256;
// How often a publisher that waits for receivers on other loops looks again.
constexpr int kReceiverPollMs = 1;
constexpr int kNoTimeout = -1;
constexpr std::uint64_t kNsPerSecond = 1'000'000'000;
constexpr std::uint64_t kNsPerMs = 1'000'000;
// How long the broker may take to close the connections that said DISCONNECT.
constexpr std::uint64_t kGoodbyeGraceNs = 2 * kNsPerSecond;

Error SystemError(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

EventLoop::EventLoop(Run& run, unsigned handshakeLimit)
    : run_(run), handshakeLimit_(handshakeLimit), scratch_(new char[kScratchSize]) {}

// Join must come first: the thread uses these members, and destroying a std::thread that is still
// joinable terminates the process.
EventLoop::~EventLoop() {
  // Connections report to this loop while they close, so they go first.
  conns_.clear();
  for (int fd : {timer_, wake_, epoll_}) {
    if (fd >= 0 && close(fd) != 0) std::perror("zubrik-loadgen: close");
  }
}

// On failure the descriptors opened so far are left to the destructor, which skips those still at
// -1.
Error EventLoop::Init() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return SystemError("epoll_create1");
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) return SystemError("eventfd");
  timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer_ < 0) return SystemError("timerfd_create");
  // The loop's own descriptors are told from connections by their address.
  for (int* fd : {&wake_, &timer_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = fd;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, *fd, &ev) != 0) return SystemError("epoll_ctl");
  }
  return Error();
}

void EventLoop::Add(std::unique_ptr<Connection> conn) { conns_.push_back(std::move(conn)); }

void EventLoop::AddPublisher(std::unique_ptr<Publisher> pub) {
  // A plain pointer beside the owning one in conns_; it stays valid because conns_ only grows
  // until the destructor clears it.
  publishers_.push_back(pub.get());
  conns_.push_back(std::move(pub));
}

Error EventLoop::Watch(int fd, Connection* conn) {
  epoll_event ev{};
  // Edge-triggered for both directions, so the interest set never needs changing. In return the
  // connection must remember whether it can write and read on while its buffer comes back full.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = conn;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return SystemError("epoll_ctl");
  return Error();
}

void EventLoop::Start() {
  thread_ = std::thread([this] { Main(); });
}

// Called from another thread. The new phase must be stored before this, or the loop may wake, see
// the old one and sleep again.
Error EventLoop::Wake() {
  const std::uint64_t one = 1;
  if (write(wake_, &one, sizeof one) != sizeof one) return SystemError("eventfd write");
  return Error();
}

void EventLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void EventLoop::RecordError(const std::string& text) {
  if (firstError_.empty()) firstError_ = text;
}

void EventLoop::StartPending() {
  starting_ = true;
  // The index advances even when Begin fails, so each connection is tried once and a failure does
  // not hold up the rest.
  while (handshaking_ < handshakeLimit_ && nextToStart_ < conns_.size()) {
    if (conns_[nextToStart_++]->Begin()) ++handshaking_;
  }
  starting_ = false;
}

void EventLoop::HandshakeDone() {
  --handshaking_;
  if (!starting_) StartPending();
}

int EventLoop::PumpPublishers() {
  bool again = false;
  bool waits = false;
  std::uint64_t nextDue = 0;
  for (Publisher* pub : publishers_) {
    // Each publisher stamps with its own time: the sends before it took some.
    const auto r = pub->Pump(NowNs());
    again = again || r.again;
    waits = waits || r.waitsForReceivers;
    if (r.nextDueNs != 0 && (nextDue == 0 || r.nextDueNs < nextDue)) nextDue = r.nextDueNs;
  }
  // Paced sends use the timer because an epoll timeout counts whole milliseconds, while the timer
  // takes nanoseconds.
  if (nextDue != 0) ArmTimer(nextDue);
  if (again) return 0;
  return waits ? kReceiverPollMs : kNoTimeout;
}

// Skips the system call if the same time is already armed. The time is absolute, so one already
// past fires at once. As an example, 2'500'000'000 becomes 2 s and 500'000'000 ns. Callers must
// not pass 0, which would disarm the timer.
void EventLoop::ArmTimer(std::uint64_t dueNs) {
  if (dueNs == armedNs_) return;
  armedNs_ = dueNs;
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(dueNs / kNsPerSecond);
  due.it_value.tv_nsec = static_cast<long>(dueNs % kNsPerSecond);
  if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr) != 0) {
    RecordError(SystemError("timerfd_settime").text());
  }
}

// These descriptors are level-triggered, so one left unread would wake epoll_wait again and again.
void EventLoop::Drain(int fd) {
  std::uint64_t value = 0;
  // Non-blocking: EAGAIN only says another event already emptied it.
  if (read(fd, &value, sizeof value) < 0 && errno != EAGAIN) {
    RecordError(SystemError("read of a loop descriptor").text());
  }
  // The timer has fired, so forget its time; otherwise ArmTimer would take an equal due time as
  // still armed.
  if (fd == timer_) armedNs_ = 0;
}

void EventLoop::Main() {
  StartPending();
  std::array<epoll_event, kMaxEvents> events{};
  for (;;) {
    const Phase phase = run_.phase.load(std::memory_order_acquire);
    // Set once per turn, so a whole batch of events is judged by the phase read before the wait.
    measuring_ = phase == Phase::Measure;
    int timeout = kNoTimeout;
    if (phase == Phase::Stop) {
      // A zero deadline means the goodbye has not begun, which keeps BeginGoodbye to a single
      // call.
      if (goodbyeDeadlineNs_ == 0) BeginGoodbye();
      const std::uint64_t now = NowNs();
      if (closing_ == 0 || now >= goodbyeDeadlineNs_) break;
      // Rounded up: with 300'000 ns left the timeout is 1 ms, where rounding down would give 0 and
      // spin until the deadline.
      timeout = static_cast<int>((goodbyeDeadlineNs_ - now + kNsPerMs - 1) / kNsPerMs);
    } else if (Publishing(phase)) {
      timeout = PumpPublishers();
    }

    const int n = epoll_wait(epoll_, events.data(), kMaxEvents, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      RecordError(SystemError("epoll_wait").text());
      break;
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events[static_cast<std::size_t>(i)];
      if (ev.data.ptr == &wake_ || ev.data.ptr == &timer_) {
        Drain(*static_cast<int*>(ev.data.ptr));
      } else {
        static_cast<Connection*>(ev.data.ptr)->OnEvents(ev.events);
      }
    }
  }
  // Ends connections that outlasted the grace time or an epoll error; for those already closed
  // this does nothing.
  for (auto& conn : conns_) conn->Close();
}

void EventLoop::BeginGoodbye() {
  goodbyeDeadlineNs_ = NowNs() + kGoodbyeGraceNs;
  for (auto& conn : conns_) {
    // Only connections that wait for the broker are counted; the others were closed inside Finish.
    if (conn->Finish()) ++closing_;
  }
}

}  // namespace zubrik::loadgen
