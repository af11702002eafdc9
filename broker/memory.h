// The host's memory use and the request to return freed memory, for the
// memory watch.
#pragma once

#include <string_view>

#include "platform/error/error.h"

namespace zubrik::broker {

// Above this share of the host's memory in use, freed memory goes back to
// the system.
inline constexpr double kMemoryReleasePercent = 75.0;

// The host memory in use, in percent of its total, from the text of
// /proc/meminfo: (MemTotal - MemAvailable) / MemTotal.
Result<double> memoryUsedPercent(std::string_view meminfo);

// The same, read afresh from /proc/meminfo.
Result<double> hostMemoryUsedPercent();

// Asks the allocator to hand the memory it holds free back to the system.
void releaseFreeMemory();

}  // namespace zubrik::broker
