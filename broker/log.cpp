#include "broker/log.h"

namespace zubrik::broker {

logger::Logger log;

}  // namespace zubrik::broker
