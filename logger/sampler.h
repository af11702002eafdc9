// The production preset's sampling of repeated records.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace zubrik::logger {

// Per level and message text, in windows of one second that open with the
// first record after the previous window ended: the first 100 records are
// written, then every 100th (the 200th, the 300th, ...). Counts are atomics,
// so concurrent callers never wait on each other; the price is that records
// racing with the opening of a window may go uncounted.
class Sampler {
 public:
  static constexpr std::uint64_t kFirst = 100;
  static constexpr std::uint64_t kThereafter = 100;
  static constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(1);

  Sampler() = default;
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;
  ~Sampler();

  // True when the record of `level` and `msg` made at `now` is written.
  bool Sample(Level level, std::string_view msg, std::chrono::system_clock::time_point now);

 private:
  // The message that owns a counter. Its text is kept, as different texts
  // may share a hash; it is made once per message and never changes.
  struct Owner {
    std::uint64_t hash;
    std::string msg;
  };
  // One message of one level. The program's messages are fixed texts, so a
  // table of fixed size holds them all; messages beyond it are not sampled.
  struct Counter {
    std::atomic<const Owner*> owner{nullptr};  // none: free
    std::atomic<std::int64_t> windowEnd{0};
    std::atomic<std::uint64_t> count{0};
  };
  static constexpr std::size_t kCountersPerLevel = 256;
  static constexpr std::size_t kLevels = static_cast<std::size_t>(Level::Fatal) + 1;

  Counter* counter(Level level, std::string_view msg);

  std::array<std::array<Counter, kCountersPerLevel>, kLevels> counters_;
};

}  // namespace zubrik::logger
