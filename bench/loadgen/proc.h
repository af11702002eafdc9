// What the load generator reads of another process and of its own limits.
#pragma once

#include <cstdint>

#include "platform/error/error.h"

namespace zubrik::loadgen {

// The resident set size of process `pid` in kB, from /proc/PID/status.
Result<std::uint64_t> ReadRssKb(int pid);

// The CPU time process `pid` has used so far, user and system, in seconds,
// from /proc/PID/stat.
Result<double> ReadCpuSeconds(int pid);

// Raises the soft limit of open files to the hard limit and checks that
// `needed` descriptors fit under it.
Error ReserveDescriptors(std::uint64_t needed);

}  // namespace zubrik::loadgen
