// The tile kernel for AVX-512 (see tile.h): 16 records in the lanes of a register, a record
// pair per loaded register (records r and r + 8 of a group side by side), a 16-entry row in
// one permute.
#include <immintrin.h>

#include "quantizer/scan/tile.h"

namespace norvex::quantizer::scan {
namespace {

struct Avx512Registers {
  using Int = __m512i;
  using Float = __m512;
  using Row = __m512;
  static constexpr int kLanes = 16;

  // Records k and k + 8, 32 bytes each, side by side.
  static Int load(const std::uint8_t* const* rec, int k, std::size_t offset) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rec[k] + offset));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rec[k + 8] + offset));
    return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }

  // 24 bytes (8 groups of 3 bytes = 8 groups of eight 3-bit indices) of each half -> 8 dwords,
  // each holding one group in its low 24 bits.
  static Int expand_24(Int v) {
    const __m512i dwords = _mm512_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6, 8, 9, 10, 11, 11, 12, 13, 14);
    // Within each 128-bit lane: bytes 3g, 3g + 1, 3g + 2 and a zero for dword g.
    const __m512i bytes =
        _mm512_set4_epi32(static_cast<int>(0x800b0a09), static_cast<int>(0x80080706),
                          static_cast<int>(0x80050403), static_cast<int>(0x80020100));
    return _mm512_shuffle_epi8(_mm512_permutexvar_epi32(dwords, v), bytes);
  }

  // Per 256-bit half h: [a.lane(2h) | b.lane(2h)] and [a.lane(2h + 1) | b.lane(2h + 1)], in
  // 128-bit lanes.
  static Int low_lanes(Int a, Int b) {
    return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(0, 1, 8, 9, 4, 5, 12, 13), b);
  }
  static Int high_lanes(Int a, Int b) {
    return _mm512_permutex2var_epi64(a, _mm512_setr_epi64(2, 3, 10, 11, 6, 7, 14, 15), b);
  }

  static Int mulhi_u16(Int v, short factor) {
    return _mm512_mulhi_epu16(v, _mm512_set1_epi16(factor));
  }

  static Row load_row(const float* row) { return _mm512_load_ps(row); }
  // vpermps reads the low 4 bits of each lane: every width up to 4 bits in one permute.
  template <int kBits>
  static Float lookup(Int idx, Row row) {
    return _mm512_permutexvar_ps(idx, row);
  }

  static void finish(Float acc, Float sacc, const float* gammas, float qjl_scale, float* out) {
    const __m512 gamma = _mm512_load_ps(gammas);
    const __m512 term = _mm512_mul_ps(sacc, _mm512_mul_ps(_mm512_set1_ps(qjl_scale), gamma));
    const __mmask16 zero = _mm512_cmp_ps_mask(gamma, _mm512_setzero_ps(), _CMP_EQ_OQ);
    _mm512_storeu_ps(out,
                     _mm512_add_ps(acc, _mm512_mask_blend_ps(zero, term, _mm512_setzero_ps())));
  }
};

}  // namespace

TileKernelInfo tile_kernel_avx512(std::size_t w) { return tile_kernel_for<Avx512Registers>(w); }

}  // namespace norvex::quantizer::scan
