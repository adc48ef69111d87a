// The light scoring compiled for AVX2 (see light.h): one register holds the reference's eight
// partial sums.
#include <immintrin.h>

#include "quantizer/scan/light.h"

namespace norvex::quantizer::scan {
namespace {

// The tail first, then lanes 0 to 7, as the reference adds them.
inline float finish(__m256 acc, float sum) {
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, acc);
  for (const float x : lanes) sum += x;
  return sum;
}

float dot_avx2(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  // Multiply then add, never fused: the reference rounds the product.
  for (; i + 8 <= n; i += 8) {
    acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  }
  float sum = 0.0f;
  for (; i < n; ++i) sum += a[i] * b[i];
  return finish(acc, sum);
}

float sign_sum_avx2(const std::uint8_t* bits, const float* q, std::size_t n, float total) {
  // Lane j tests bit j of the byte. Keeping q where the bit is set and +0 where it is clear
  // adds what the reference's 1 * q and 0 * q add: a partial sum that starts at +0 is never -0,
  // so adding -0 or +0 to it gives the same bits.
  const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  __m256 acc = _mm256_setzero_ps();
  std::size_t p = 0;
  for (; p + 8 <= n; p += 8) {
    const __m256i byte = _mm256_set1_epi32(bits[p / 8]);
    const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(byte, lane_bit), lane_bit);
    acc = _mm256_add_ps(acc, _mm256_and_ps(_mm256_castsi256_ps(set), _mm256_loadu_ps(q + p)));
  }
  float sum = 0.0f;
  for (; p < n; ++p) sum += static_cast<float>((bits[p / 8] >> (p % 8)) & 1u) * q[p];
  return 2.0f * finish(acc, sum) - total;
}

}  // namespace

LightKernels light_kernels_avx2() { return {dot_avx2, sign_sum_avx2}; }

}  // namespace norvex::quantizer::scan
