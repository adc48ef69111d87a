// The level search of every coordinate, compiled for AVX-512.
#include <immintrin.h>

#include "quantizer/levels.h"

namespace norvex::quantizer::levels {
namespace {

// nearest_levels<K> sixteen coordinates at a time, for K = 2, 4, 8 or 16: pos (the number of
// levels below v) by K comparisons, then the two neighbours c[pos - 1] and c[pos] fetched by
// one lane permute each (all K levels fit one register). The levels are ascending, so the
// levels below v are exactly c[0..pos), and the neighbours are those nearest_levels keeps.
template <int K>
void nearest_levels_permute(const float* c, const float* y, std::size_t n, std::uint16_t* out) {
  static_assert(K == 2 || K == 4 || K == 8 || K == 16);
  float padded[16] = {};
  for (int j = 0; j < K; ++j) padded[j] = c[j];
  const __m512 levels = _mm512_loadu_ps(padded);
  __m512 level[K];
  for (int j = 0; j < K; ++j) level[j] = _mm512_set1_ps(c[j]);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i top = _mm512_set1_epi32(K - 1);
  const __m512i count = _mm512_set1_epi32(K);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512 v = _mm512_loadu_ps(y + i);
    __m512i pos = zero;
    for (int j = 0; j < K; ++j) {
      // c[j] < v is false for NaN.
      pos = _mm512_mask_add_epi32(pos, _mm512_cmp_ps_mask(level[j], v, _CMP_LT_OQ), pos, one);
    }
    const __m512 below =
        _mm512_permutexvar_ps(_mm512_max_epi32(_mm512_sub_epi32(pos, one), zero), levels);
    const __m512 above = _mm512_permutexvar_ps(_mm512_min_epi32(pos, top), levels);
    const __m512 to_below = _mm512_abs_ps(_mm512_sub_ps(v, below));
    const __m512 to_above = _mm512_abs_ps(_mm512_sub_ps(above, v));
    const __mmask16 lower = _mm512_cmp_ps_mask(to_below, to_above, _CMP_LE_OQ);
    __m512i index = _mm512_mask_sub_epi32(pos, lower, pos, one);
    index = _mm512_mask_mov_epi32(index, _mm512_cmpeq_epi32_mask(pos, count), top);
    index = _mm512_mask_mov_epi32(index, _mm512_cmpeq_epi32_mask(pos, zero), zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm512_cvtepi32_epi16(index));
  }
  nearest_levels<K>(c, y + i, n - i, out + i);
}

}  // namespace

bool nearest_levels_avx512(std::size_t k, const float* c, const float* y, std::size_t n,
                           std::uint16_t* out) {
  switch (k) {
    case 2:
      nearest_levels_permute<2>(c, y, n, out);
      return true;
    case 4:
      nearest_levels_permute<4>(c, y, n, out);
      return true;
    case 8:
      nearest_levels_permute<8>(c, y, n, out);
      return true;
    case 16:
      nearest_levels_permute<16>(c, y, n, out);
      return true;
    default:
      return false;
  }
}

}  // namespace norvex::quantizer::levels
