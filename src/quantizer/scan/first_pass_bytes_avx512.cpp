// The byte layout's first pass for AVX-512: as first_pass_bytes_ymm.h, with a column's 32
// records in two registers of 16.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quantizer/scan/first_pass_kernels.h"

namespace norvex::quantizer::scan {
namespace {

void first_pass_bytes_block_zmm(const std::uint8_t* tables, std::size_t n,
                                const std::uint8_t* block, std::uint32_t* mse_sums,
                                std::uint32_t* sign_sums) {
  const __m512i low7 = _mm512_set1_epi8(0x7f);
  const __m512i high1 = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi16(1);
  __m512i macc[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
  __m512i sacc[2] = {_mm512_setzero_si512(), _mm512_setzero_si512()};
  const std::uint8_t* qm = tables;
  const std::uint8_t* qs = tables + n;
  // Column c covers coordinates 4c .. 4c + 3. memcpy reads their four signed query bytes with no
  // alignment need, and the broadcast lines them up with each record's four bytes in every 32-bit
  // lane.
  for (std::size_t c = 0; c < n / 4; ++c) {
    std::int32_t m32, s32;
    std::memcpy(&m32, qm + 4 * c, 4);
    std::memcpy(&s32, qs + 4 * c, 4);
    const __m512i m = _mm512_set1_epi32(m32);
    const __m512i s = _mm512_set1_epi32(s32);
    // A column is 128 bytes: 32 records of 4 bytes each, held as two 64-byte registers of 16
    // records; the two prefetches cover both halves.
    const std::uint8_t* column = block + 128 * c;
    first_pass_prefetch(column);
    first_pass_prefetch(column + 64);
    for (int g = 0; g < 2; ++g) {
      // Blocks are 32-byte aligned only.
      const __m512i x = _mm512_loadu_si512(column + 64 * g);
      // vpmaddubsw multiplies the unsigned level (1 .. 127), or the sketch bit as 0 or 128, by the
      // signed query byte and adds pairs into int16. vpmaddwd with ones then adds the two pairs,
      // giving the record's int32 sum over its four coordinates.
      const __m512i pm = _mm512_maddubs_epi16(_mm512_and_si512(x, low7), m);
      const __m512i ps = _mm512_maddubs_epi16(_mm512_and_si512(x, high1), s);
      macc[g] = _mm512_add_epi32(macc[g], _mm512_madd_epi16(pm, ones));
      sacc[g] = _mm512_add_epi32(sacc[g], _mm512_madd_epi16(ps, ones));
    }
  }
  // Lane r of register g is record 16g + r, so the sums are stored in record order without
  // interleaving.
  for (int g = 0; g < 2; ++g) {
    _mm512_storeu_si512(mse_sums + 16 * g, macc[g]);
    _mm512_storeu_si512(sign_sums + 16 * g, sacc[g]);
  }
}

}  // namespace

void first_pass_bytes_avx512(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                             std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums) {
  for (std::size_t b = 0; b < block_count; ++b) {
    first_pass_bytes_block_zmm(tables, n, blocks + b * stride, mse_sums + kBlockRecords * b,
                               sign_sums + kBlockRecords * b);
  }
}

}  // namespace norvex::quantizer::scan
