// F16C bulk conversions, eight values a step. Converting with round to nearest, ties to even,
// they give the scalar conversions' results for every finite value (see half_bulk.h).
#include <immintrin.h>

#include "common/half_bulk_kernels.h"

namespace norvex::detail {

std::size_t halves_to_doubles_avx2(const std::uint8_t* src, std::size_t count, double* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 f =
        _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i)));
    _mm256_storeu_pd(out + i, _mm256_cvtps_pd(_mm256_castps256_ps128(f)));
    _mm256_storeu_pd(out + i + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(f, 1)));
  }
  return i;
}

std::size_t floats_to_halves_avx2(const float* src, std::size_t count, std::uint8_t* out) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), h);
  }
  return i;
}

}  // namespace norvex::detail
