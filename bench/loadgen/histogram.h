// A latency histogram with logarithmic buckets, each split linearly, so that
// every recorded value keeps better than 1% of its precision from nanoseconds
// to minutes at a fixed, small size. One per event loop; merged at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zubrik::loadgen {

class Histogram {
 public:
  void Record(std::uint64_t valueNs) noexcept;
  void Merge(const Histogram& other) noexcept;

  std::uint64_t Count() const noexcept { return count_; }
  std::uint64_t Max() const noexcept { return max_; }
  // The smallest bucket bound below which `fraction` of the values lie; 0 when empty.
  std::uint64_t Percentile(double fraction) const noexcept;

 private:
  static constexpr unsigned kSubBits = 7;  // 128 linear steps per power of two
  static constexpr std::uint64_t kSubCount = std::uint64_t{1} << kSubBits;
  static constexpr unsigned kOctaves = 64 - kSubBits;
  static constexpr std::size_t kBuckets = (kOctaves + 1) * kSubCount;

  static std::size_t IndexOf(std::uint64_t value) noexcept;
  static std::uint64_t UpperBound(std::size_t index) noexcept;

  std::array<std::uint64_t, kBuckets> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace zubrik::loadgen
