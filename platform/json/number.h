// Plain decimal text for floating-point numbers: the fewest significant
// digits that read back to the same 64-bit value, never an exponent.
#pragma once

#include <string>

namespace zubrik::json {

// Appends `value` to `out` in plain decimal notation: 1e23 gives
// "100000000000000000000000", 0.1 gives "0.1", 1.5e-7 gives "0.00000015",
// -0.0 gives "-0". The digits are the shortest that round-trip, padded with
// zeros to place the decimal point. `value` must be finite.
void AppendPlainDecimal(std::string& out, double value);

}  // namespace zubrik::json
