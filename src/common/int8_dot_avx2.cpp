// AVX2 8-bit dot product: vpmaddubsw multiplies unsigned by signed bytes, so a's signs move
// onto b first (|a| * (b * sign a) = a * b). A pair's sum is at most 2 * 127 * 127, inside
// 16 bits.
#include <immintrin.h>

#include "common/int8_dot_kernels.h"

namespace norvex::detail {

std::size_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n,
                        std::int64_t* sum) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  // One step covers 32 values and yields eight 32-bit lanes, each the sum of four products.
  const auto step = [&](std::size_t i) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    // Where a is zero, sign zeroes the b byte as well, so the product stays 0.
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_sign_epi8(va, va), _mm256_sign_epi8(vb, va));
    return _mm256_madd_epi16(pairs, ones);
  };
  std::size_t i = 0;
  // Steps alternate between two accumulators added only at the end; at most 2^16 values means at
  // most 1024 steps each, so at most 1024 * 64516 per lane.
  for (; i + 64 <= n; i += 64) {
    acc0 = _mm256_add_epi32(acc0, step(i));
    acc1 = _mm256_add_epi32(acc1, step(i + 32));
  }
  // One leftover group of 32 goes to the first accumulator; fewer than 32 remaining values are
  // left to the caller.
  if (i + 32 <= n) {
    acc0 = _mm256_add_epi32(acc0, step(i));
    i += 32;
  }
  const __m256i acc = _mm256_add_epi32(acc0, acc1);
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  // 0x4e swaps the 64-bit halves and 0xb1 swaps neighbouring 32-bit lanes, so afterwards lane 0
  // holds the total of all 16 lanes, which stays under 2^31.
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  *sum = _mm_cvtsi128_si32(s);
  return i;
}

std::size_t dot_i16_i8_avx2(const std::int16_t* a, const std::int8_t* b, std::size_t n,
                            std::int64_t* sum) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  const auto step = [&](std::size_t i) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    // b is sign-extended to 16 bits so madd multiplies matching elements and adds each adjacent
    // pair into a 32-bit lane.
    const __m256i vb =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    return _mm256_madd_epi16(va, vb);
  };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_add_epi32(acc0, step(i));
    acc1 = _mm256_add_epi32(acc1, step(i + 16));
  }
  if (i + 16 <= n) {
    acc0 = _mm256_add_epi32(acc0, step(i));
    i += 16;
  }
  // The lanes' sum needs 64 bits: widen before adding them.
  const auto widen = [](__m256i v) {
    return _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)),
                            _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
  };
  const __m256i acc = _mm256_add_epi64(widen(acc0), widen(acc1));
  const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  *sum = _mm_cvtsi128_si64(s) + _mm_extract_epi64(s, 1);
  return i;
}

}  // namespace norvex::detail
