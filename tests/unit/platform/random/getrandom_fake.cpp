#include "tests/unit/platform/random/getrandom_fake.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace zubrik::testing {
namespace {
std::atomic<GetrandomMode> mode{GetrandomMode::Real};
}  // namespace

void SetGetrandomMode(GetrandomMode m) { mode.store(m); }

}  // namespace zubrik::testing

// Defined in the executable, this takes the place of the C library's wrapper.
extern "C" ssize_t getrandom(void* buf, std::size_t len, unsigned flags) {
  using zubrik::testing::GetrandomMode;
  switch (zubrik::testing::mode.load()) {
    case GetrandomMode::Fail:
      errno = EIO;
      return -1;
    case GetrandomMode::Short:
      if (len > 0) --len;
      break;
    case GetrandomMode::Real:
      break;
  }
  return ::syscall(SYS_getrandom, buf, len, flags);
}
