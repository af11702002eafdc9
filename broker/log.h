// The broker's logger: the child "Broker" of the root logger, set once by
// ConfigureConfig before any other broker task runs, and only read after.
#pragma once

#include "logger/logger.h"

namespace zubrik::broker {

extern logger::Logger log;

}  // namespace zubrik::broker
