// The byte layout's first pass (see first_pass_kernels.h) in 256-bit registers: per column,
// 4 registers of 8 records each; vpmaddubsw multiplies the records' unsigned bytes (level in
// bits 0-6, or the sketch bit as 128) by the query's signed bytes of the column's 4
// coordinates (broadcast) into 16-bit pair sums, vpmaddwd widens them to one int32 per record.
// Internal linkage, plain intrinsics (see kernels.h).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quantizer/scan/first_pass_kernels.h"

namespace norvex::quantizer::scan {
namespace {

inline void first_pass_bytes_block_ymm(const std::uint8_t* tables, std::size_t n,
                                       const std::uint8_t* block, std::uint32_t* mse_sums,
                                       std::uint32_t* sign_sums) {
  const __m256i low7 = _mm256_set1_epi8(0x7f);
  const __m256i high1 = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i macc[4], sacc[4];
  for (int g = 0; g < 4; ++g) macc[g] = sacc[g] = _mm256_setzero_si256();
  const std::uint8_t* qm = tables;
  const std::uint8_t* qs = tables + n;
  for (std::size_t c = 0; c < n / 4; ++c) {
    std::int32_t m32, s32;
    std::memcpy(&m32, qm + 4 * c, 4);
    std::memcpy(&s32, qs + 4 * c, 4);
    const __m256i m = _mm256_set1_epi32(m32);
    const __m256i s = _mm256_set1_epi32(s32);
    const std::uint8_t* column = block + 128 * c;
    first_pass_prefetch(column);
    first_pass_prefetch(column + 64);
    for (int g = 0; g < 4; ++g) {
      const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(column + 32 * g));
      const __m256i pm = _mm256_maddubs_epi16(_mm256_and_si256(x, low7), m);
      const __m256i ps = _mm256_maddubs_epi16(_mm256_and_si256(x, high1), s);
      macc[g] = _mm256_add_epi32(macc[g], _mm256_madd_epi16(pm, ones));
      sacc[g] = _mm256_add_epi32(sacc[g], _mm256_madd_epi16(ps, ones));
    }
  }
  for (int g = 0; g < 4; ++g) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mse_sums + 8 * g), macc[g]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sign_sums + 8 * g), sacc[g]);
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
