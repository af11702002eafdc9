// State shared by the threads of one scenario run: the phase every loop
// follows, the counters each loop keeps, and the clock.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

namespace zubrik::loadgen {

class TlsClient;

enum class Phase : int {
  Setup,    // connecting and subscribing
  Warmup,   // publishing, not yet counted
  Measure,  // publishing and counted
  Drain,    // publishers stopped, receivers catch up
  Stop,     // connections close, loops end
};

inline bool Publishing(Phase p) { return p == Phase::Warmup || p == Phase::Measure; }

// Monotonic nanoseconds, the time base of every payload stamp.
inline std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// A counter with one writing thread and any number of readers.
class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t Get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// What one event loop counts; the main thread adds them up.
struct LoopCounters {
  Counter published;   // PUBLISH packets written
  Counter delivered;   // PUBLISH packets received by subscribers
  Counter acks;        // PUBACK packets received
  Counter ready;       // connections through their handshake
  Counter failed;      // connections that never became ready
  Counter dropped;     // ready connections that the broker ended
  Counter foreign;     // received payloads that no stream of this run made
  Counter unexpected;  // packets of a kind the client did not ask for
  std::atomic<std::uint64_t> lastReadyNs{0};
};

struct Run {
  std::atomic<Phase> phase{Phase::Setup};
  sockaddr_in broker{};       // where publishers and idle connections go
  sockaddr_in subscribers{};  // where subscribers go: another node of a cluster, or the same
  std::string runId;          // fresh per run, in every client identifier and topic
  std::string wsPath;         // MQTT over WebSocket on this path; empty: over TCP
  std::shared_ptr<const TlsClient> tls;  // every connection over TLS; null: none
};

}  // namespace zubrik::loadgen
