// The codebook levels of eight packed indices in a 256-bit register, for the AVX2 kernels that
// read a code's indices straight from its packed bytes. Internal linkage (see kernels.h).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace norvex::quantizer::scan {
namespace {

// Group g's eight levels: index l at bit W * l of the W bytes at code + W * g (4 bytes there
// readable), level16[index] for the 2^W levels repeated to 16 entries in `low` (entries 0..7)
// and `high` (8..15); shifts = {0, W, .., 7 W}. A permute reads the low three bits of a lane,
// so the bits above need no mask (the row repeats with period 2^W); for W = 4 a blend on
// index bit 3 takes the upper eight.
template <int W>
inline __m256 permute_levels(const std::uint8_t* code, std::size_t g, __m256 low, __m256 high,
                             __m256i shifts) {
  std::uint32_t word;
  std::memcpy(&word, code + W * g, 4);
  const __m256i idx = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts);
  const __m256 level = _mm256_permutevar8x32_ps(low, idx);
  if constexpr (W < 4) {
    return level;
  } else {
    const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));  // bit 3 as sign
    return _mm256_blendv_ps(level, _mm256_permutevar8x32_ps(high, idx), upper);
  }
}

template <int W>
inline __m256i permute_shifts() {
  return _mm256_setr_epi32(0, W, 2 * W, 3 * W, 4 * W, 5 * W, 6 * W, 7 * W);
}

}  // namespace
}  // namespace norvex::quantizer::scan
