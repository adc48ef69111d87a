// The level search of every coordinate, compiled for AVX2.
#include <immintrin.h>

#include "quantizer/levels.h"

namespace norvex::quantizer::levels {
namespace {

// nearest_levels<K> eight coordinates at a time, for K = 2, 4, 8 or 16: pos (the number of
// levels below v) by K comparisons, then the two neighbours c[pos - 1] and c[pos] fetched by
// lane permutes instead of K more selects each. The levels are ascending, so the levels below v
// are exactly c[0..pos), and the neighbours are those nearest_levels keeps.
template <int K>
void nearest_levels_permute(const float* c, const float* y, std::size_t n, std::uint16_t* out) {
  static_assert(K == 2 || K == 4 || K == 8 || K == 16);
  float padded[16] = {};
  for (int j = 0; j < K; ++j) padded[j] = c[j];
  const __m256 low_levels = _mm256_loadu_ps(padded);
  const __m256 high_levels = _mm256_loadu_ps(padded + 8);
  __m256 level[K];
  for (int j = 0; j < K; ++j) level[j] = _mm256_set1_ps(c[j]);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i top = _mm256_set1_epi32(K - 1);
  const __m256i count = _mm256_set1_epi32(K);
  const __m256i seven = _mm256_set1_epi32(7);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  auto fetch = [&](__m256i idx) {
    const __m256 low = _mm256_permutevar8x32_ps(low_levels, idx);
    if constexpr (K <= 8) {
      return low;
    } else {
      const __m256 high = _mm256_permutevar8x32_ps(high_levels, idx);
      return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_cmpgt_epi32(idx, seven)));
    }
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(y + i);
    __m256i pos = zero;
    for (int j = 0; j < K; ++j) {
      // An all-ones lane (-1) where c[j] < v (false for NaN).
      pos = _mm256_sub_epi32(pos, _mm256_castps_si256(_mm256_cmp_ps(level[j], v, _CMP_LT_OQ)));
    }
    const __m256 below = fetch(_mm256_max_epi32(_mm256_sub_epi32(pos, one), zero));
    const __m256 above = fetch(_mm256_min_epi32(pos, top));
    const __m256 to_below = _mm256_and_ps(_mm256_sub_ps(v, below), abs_mask);
    const __m256 to_above = _mm256_and_ps(_mm256_sub_ps(above, v), abs_mask);
    const __m256i lower = _mm256_castps_si256(_mm256_cmp_ps(to_below, to_above, _CMP_LE_OQ));
    __m256i index = _mm256_add_epi32(pos, lower);  // pos - 1 where the lower level is nearer
    index = _mm256_blendv_epi8(index, top, _mm256_cmpeq_epi32(pos, count));
    index = _mm256_blendv_epi8(index, zero, _mm256_cmpeq_epi32(pos, zero));
    const __m128i packed =
        _mm_packus_epi32(_mm256_castsi256_si128(index), _mm256_extracti128_si256(index, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  nearest_levels<K>(c, y + i, n - i, out + i);
}

}  // namespace

bool nearest_levels_avx2(std::size_t k, const float* c, const float* y, std::size_t n,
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
