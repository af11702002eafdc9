// Counts heap allocations made through operator new in this binary.
#pragma once

#include <cstdint>

namespace zubrik::bench {

std::uint64_t Allocations();

}  // namespace zubrik::bench
