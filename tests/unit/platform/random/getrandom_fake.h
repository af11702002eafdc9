// Test double for getrandom(2): binaries that link it can make the kernel's
// random source fail or come back short.
#pragma once

namespace zubrik::testing {

enum class GetrandomMode {
  Real,   // pass through to the kernel
  Fail,   // fail with EIO
  Short,  // deliver one byte less than asked for
};

void SetGetrandomMode(GetrandomMode mode);

// Restores the real source when it leaves scope.
class ScopedGetrandomMode {
 public:
  explicit ScopedGetrandomMode(GetrandomMode mode) { SetGetrandomMode(mode); }
  ~ScopedGetrandomMode() { SetGetrandomMode(GetrandomMode::Real); }
  ScopedGetrandomMode(const ScopedGetrandomMode&) = delete;
  ScopedGetrandomMode& operator=(const ScopedGetrandomMode&) = delete;
};

}  // namespace zubrik::testing
