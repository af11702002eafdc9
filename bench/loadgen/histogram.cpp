/*
 * Maps values to buckets and back, and derives percentiles from the counts. Record and IndexOf
 * fill the buckets, Merge adds two histograms bucket by bucket, and Percentile walks the counts
 * and turns the bucket it stops at into a value with UpperBound.
 */
#include "bench/loadgen/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace zubrik::loadgen {

// Values below 128 have a bucket each. For 1000 the shift is 2 and 1000 >> 2 is 250, so the index
// is 3 * 128 + 122 = 506, which holds 1000 to 1003.
std::size_t Histogram::IndexOf(std::uint64_t value) noexcept {
  if (value < kSubCount) return static_cast<std::size_t>(value);
  const unsigned shift = static_cast<unsigned>(std::bit_width(value)) - 1 - kSubBits;
  // (value >> shift) lies in [kSubCount, 2 * kSubCount): the octave's linear step.
  return static_cast<std::size_t>((shift + 1) * kSubCount + ((value >> shift) - kSubCount));
}

std::uint64_t Histogram::UpperBound(std::size_t index) noexcept {
  if (index < kSubCount) return index;
  const std::uint64_t shift = index / kSubCount - 1;
  const std::uint64_t step = index % kSubCount + kSubCount;
  // For the last bucket the shift wraps to 0, and subtracting 1 gives the largest 64-bit value, as
  // intended.
  return ((step + 1) << shift) - 1;
}

void Histogram::Record(std::uint64_t valueNs) noexcept {
  ++buckets_[IndexOf(valueNs)];
  ++count_;
  max_ = std::max(max_, valueNs);
}

void Histogram::Merge(const Histogram& other) noexcept {
  for (std::size_t i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t Histogram::Percentile(double fraction) const noexcept {
  if (count_ == 0) return 0;
  // The rank is at least 1, so a fraction of 0 gives the first filled bucket.
  const auto rank = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(count_))));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // A bucket's bound can exceed what was recorded, so the result is capped at the true maximum.
    if (seen >= rank) return std::min(UpperBound(i), max_);
  }
  return max_;
}

}  // namespace zubrik::loadgen
