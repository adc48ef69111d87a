// The light scoring of one code against a prepared query, for the few candidates at a time
// of a graph build's neighbour checks: a dot product of the code's levels with the rotated
// query, and the signed sum of the projected query over the code's sign bits.
//
// Every form performs the scalar reference's operations in its order (eight partial sums,
// lane j taking coordinates j mod 8, no fused multiply-add; the tail added first, then the
// eight lanes from 0 to 7), so they agree bit for bit: a build's lists do not depend on the
// level. The inputs must be finite.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvex {
enum class SimdLevel : std::uint8_t;  // common/cpu.h
}  // namespace norvex

namespace norvex::quantizer::scan {

struct LightKernels {
  // Sum of a[i] * b[i] over n.
  float (*dot)(const float* a, const float* b, std::size_t n);
  // Sum over p < n of +q[p] where bit p of `bits` (low bit first) is set and -q[p] where it
  // is clear; `total` is the sum of all q[p]. Reads ceil(n / 8) bytes of bits.
  float (*sign_sum)(const std::uint8_t* bits, const float* q, std::size_t n, float total);
};

// The registry's choice for `level` (registry.cpp).
LightKernels light_kernels_for(SimdLevel level);

LightKernels light_kernels_scalar();  // light.cpp, the reference
LightKernels light_kernels_avx2();    // light_avx2.cpp

}  // namespace norvex::quantizer::scan
