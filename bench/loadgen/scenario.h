// Runs one scenario against a broker on 127.0.0.1: builds its clients on
// the event loops, walks them through set-up, warm-up, measurement and
// drain, and reports what it saw.
#pragma once

#include "bench/loadgen/options.h"
#include "bench/loadgen/report.h"
#include "platform/error/error.h"

namespace zubrik::loadgen {

Result<Report> RunScenario(const Options& options);

}  // namespace zubrik::loadgen
