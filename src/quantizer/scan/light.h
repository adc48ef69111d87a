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
  // out[c] = dot(a, levels of codes[c], n) for c < count, bit for bit: code c holds n indices
  // of w <= 4 bits packed low bit first (index i at bit w * i), each standing for
  // levels16[index] (the 2^w levels repeated to 16 entries), with 4 readable bytes past its
  // end. Several codes per pass: their sums are independent chains, and the packed indices
  // are a fraction of the levels' bytes. While scoring codes it fetches the next ones' first
  // fetch_bytes bytes (where the caller keeps what it reads next of each code).
  void (*dot_codes)(const float* a, const std::uint8_t* const* codes, std::size_t count,
                    std::size_t w, const float* levels16, std::size_t n, std::size_t fetch_bytes,
                    float* out);
};

// The largest index width dot_codes takes.
inline constexpr std::size_t kDotCodesMaxW = 4;

// The registry's choice for `level` (registry.cpp).
LightKernels light_kernels_for(SimdLevel level);

LightKernels light_kernels_scalar();  // light.cpp, the reference
// The levels of a code as dot_codes reads them (light.cpp): out[i] = levels16[index i].
void decode_levels(const std::uint8_t* code, std::size_t w, const float* levels16, std::size_t n,
                   float* out);
LightKernels light_kernels_avx2();    // light_avx2.cpp

}  // namespace norvex::quantizer::scan
