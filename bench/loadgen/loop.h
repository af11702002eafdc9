// One event loop: a thread with its own epoll set of non-blocking client
// connections. It opens its connections a bounded number at a time, drives
// its publishers while the run is publishing, and closes everything on Stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/histogram.h"
#include "bench/loadgen/run.h"
#include "platform/error/error.h"

namespace zubrik::loadgen {

class Connection;
class Publisher;

class EventLoop {
 public:
  EventLoop(Run& run, unsigned handshakeLimit);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Error Init();

  // Before Start: the loop takes ownership; publishers are also pumped.
  void Add(std::unique_ptr<Connection> conn);
  void AddPublisher(std::unique_ptr<Publisher> pub);

  void Start();
  // Wakes the loop so that it sees a new phase at once.
  Error Wake();
  void Join();

  Run& run() { return run_; }
  LoopCounters& counters() { return counters_; }
  // Read after Join: latencies recorded while measuring.
  const Histogram& latency() const { return latency_; }
  // The first failure a connection of this loop reported, for the report.
  const std::string& firstError() const { return firstError_; }

  // For connections of this loop.
  Error Watch(int fd, Connection* conn);
  void HandshakeDone();
  // A connection that said DISCONNECT saw the broker close it.
  void GoodbyeDone() { --closing_; }
  void RecordError(const std::string& text);
  void RecordLatency(std::uint64_t ns) {
    if (measuring_) latency_.Record(ns);
  }
  // Receive buffer shared by this loop's connections: a read lands here and
  // only an incomplete packet's tail is copied into the connection.
  char* scratch() { return scratch_.get(); }
  static constexpr std::size_t kScratchSize = 256 * 1024;

 private:
  void Main();
  void StartPending();
  // Lets every publisher write what it may; returns the epoll timeout that
  // follows: 0 when one may write more at once, a short poll when one waits
  // for receivers (those on other loops do not wake this one), else none.
  int PumpPublishers();
  void ArmTimer(std::uint64_t dueNs);
  void Drain(int fd);
  // Asks every connection to say goodbye; the loop then runs until the
  // broker has closed them all or the grace time is over.
  void BeginGoodbye();

  Run& run_;
  const unsigned handshakeLimit_;
  int epoll_ = -1;
  int wake_ = -1;   // eventfd
  int timer_ = -1;  // timerfd for paced publishers
  std::uint64_t armedNs_ = 0;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<Publisher*> publishers_;
  std::size_t nextToStart_ = 0;
  unsigned handshaking_ = 0;
  std::size_t closing_ = 0;
  std::uint64_t goodbyeDeadlineNs_ = 0;  // set once the run stops
  bool starting_ = false;
  bool measuring_ = false;
  std::unique_ptr<char[]> scratch_;
  LoopCounters counters_;
  Histogram latency_;
  std::string firstError_;
  std::thread thread_;
};

}  // namespace zubrik::loadgen
