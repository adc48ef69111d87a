// The tile kernel for AVX2 (see tile.h): 8 records in the lanes of a register. A 16-entry row
// takes two 8-entry permutes and a blend on the fourth index bit, reading the row from memory
// (16 registers leave none to hold it).
#include <immintrin.h>

#include "quantizer/scan/tile.h"

namespace norvex::quantizer::scan {
namespace {

struct Avx2Registers {
  using Int = __m256i;
  using Float = __m256;
  using Row = const float*;
  static constexpr int kLanes = 8;

  static Int load(const std::uint8_t* const* rec, int k, std::size_t offset) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rec[k] + offset));
  }

  // 24 bytes (8 groups of 3 bytes) -> 8 dwords, each holding one group in its low 24 bits.
  static Int expand_24(Int v) {
    const __m256i dwords = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i bytes = _mm256_setr_epi32(
        static_cast<int>(0x80020100), static_cast<int>(0x80050403), static_cast<int>(0x80080706),
        static_cast<int>(0x800b0a09), static_cast<int>(0x80020100), static_cast<int>(0x80050403),
        static_cast<int>(0x80080706), static_cast<int>(0x800b0a09));
    return _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, dwords), bytes);
  }

  // [a.lo128 | b.lo128] and [a.hi128 | b.hi128].
  static Int low_lanes(Int a, Int b) { return _mm256_permute2x128_si256(a, b, 0x20); }
  static Int high_lanes(Int a, Int b) { return _mm256_permute2x128_si256(a, b, 0x31); }

  static Int mulhi_u16(Int v, short factor) {
    return _mm256_mulhi_epu16(v, _mm256_set1_epi16(factor));
  }

  static Row load_row(const float* row) { return row; }
  // Widths up to 3 bits read only the first 8 entries (the row repeats them).
  template <int kBits>
  static Float lookup(Int idx, Row row) {
    const __m256 lo = _mm256_permutevar8x32_ps(_mm256_load_ps(row), idx);
    if constexpr (kBits <= 3) {
      return lo;
    } else {
      const __m256 hi = _mm256_permutevar8x32_ps(_mm256_load_ps(row + 8), idx);
      // Bit 3 of the field, moved to the sign bit, selects the upper half.
      const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));
      return _mm256_blendv_ps(lo, hi, upper);
    }
  }

  static void finish(Float acc, Float sacc, const float* gammas, float qjl_scale, float* out) {
    const __m256 gamma = _mm256_load_ps(gammas);
    const __m256 term = _mm256_mul_ps(sacc, _mm256_mul_ps(_mm256_set1_ps(qjl_scale), gamma));
    const __m256 zero = _mm256_cmp_ps(gamma, _mm256_setzero_ps(), _CMP_EQ_OQ);
    _mm256_storeu_ps(out, _mm256_add_ps(acc, _mm256_andnot_ps(zero, term)));
  }
};

}  // namespace

TileKernelInfo tile_kernel_avx2(std::size_t w) { return tile_kernel_for<Avx2Registers>(w); }

}  // namespace norvex::quantizer::scan
