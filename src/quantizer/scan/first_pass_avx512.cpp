// The first pass for AVX-512: two blocks per pass, one in each half of a 512-bit register, so
// each table row is loaded and each shuffle issued once for 64 records.
#include "quantizer/scan/first_pass_ymm.h"

namespace norvex::quantizer::scan {
namespace {

// vpshufb indexes only within each 128-bit lane, so the 16 entries are copied into all four lanes,
// serving the records of both blocks.
inline __m512i table_zmm(const std::uint8_t* p) {
  return _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// As widen_run_ymm, for two blocks: acc[0..4) even and odd records of the first block, then
// of the second; each register holds records 0, 2 .. 30 or 1, 3 .. 31.
inline void widen_run_zmm(__m512i a, __m512i b, __m512i* acc) {
  // a holds even + 256 * odd per 16-bit lane and b the odd sum alone, so a - 256 * b leaves the
  // even sum mod 2^16. That sum is exact because a run adds at most 256 entries of 255 (65280).
  const __m512i even = _mm512_sub_epi16(a, _mm512_slli_epi16(b, 8));
  // The low 256 bits are the first block's 16 lanes and the high 256 bits the second block's;
  // zero-extension turns each exact 16-bit sum into an int32.
  acc[0] = _mm512_add_epi32(acc[0], _mm512_cvtepu16_epi32(_mm512_castsi512_si256(even)));
  acc[1] = _mm512_add_epi32(acc[1], _mm512_cvtepu16_epi32(_mm512_castsi512_si256(b)));
  acc[2] = _mm512_add_epi32(acc[2], _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(even, 1)));
  acc[3] = _mm512_add_epi32(acc[3], _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(b, 1)));
}

// acc holds, per block, the even records and then the odd ones. Interleaving puts block 0's record
// r at out[r] and block 1's at out[32 + r], so out must have room for 64 sums.
inline void store_sums_zmm(const __m512i* acc, std::uint32_t* out) {
  alignas(64) std::uint32_t lanes[64];
  for (int k = 0; k < 4; ++k) _mm512_store_si512(lanes + 16 * k, acc[k]);
  for (int block = 0; block < 2; ++block) {
    for (int k = 0; k < 16; ++k) {
      out[32 * block + 2 * k] = lanes[32 * block + k];
      out[32 * block + 2 * k + 1] = lanes[32 * block + 16 + k];
    }
  }
}

void two_blocks(const std::uint8_t* tables, std::size_t n, const std::uint8_t* first,
                const std::uint8_t* second, std::uint32_t* mse_sums, std::uint32_t* sign_sums) {
  const __m512i low4 = _mm512_set1_epi8(0x0f);
  __m512i mse_acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                        _mm512_setzero_si512()};
  __m512i sign_acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                         _mm512_setzero_si512()};
  const std::size_t columns = n / 2;
  // Runs of at most kRunColumns columns keep every 16-bit lane below 2^16 before widening; for
  // example, n = 768 gives 384 columns, split into runs [0, 128), [128, 256) and [256, 384).
  for (std::size_t c0 = 0; c0 < columns; c0 += kRunColumns) {
    const std::size_t c1 = c0 + kRunColumns < columns ? c0 + kRunColumns : columns;
    __m512i ma = _mm512_setzero_si512();
    __m512i mb = _mm512_setzero_si512();
    __m512i sa = _mm512_setzero_si512();
    __m512i sb = _mm512_setzero_si512();
    for (std::size_t c = c0; c < c1; ++c) {
      const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(first + 32 * c));
      const __m256i x1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(second + 32 * c));
      const __m512i x = _mm512_inserti64x4(_mm512_castsi256_si512(x0), x1, 1);
      // The 16-bit shift for hi pulls the next byte's low bits into bits 4-7, and the 0x0f mask
      // drops them. Both nibbles are at most 15, so vpshufb never zeroes an entry.
      const __m512i lo = _mm512_and_si512(x, low4);
      const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), low4);
      // 64 table bytes per column: the scalar entries and then the sketch entries of coordinate
      // 2c, then the same two of coordinate 2c + 1.
      const std::uint8_t* t = tables + 64 * c;
      const __m512i m0 = _mm512_shuffle_epi8(table_zmm(t), lo);
      const __m512i s0 = _mm512_shuffle_epi8(table_zmm(t + 16), lo);
      const __m512i m1 = _mm512_shuffle_epi8(table_zmm(t + 32), hi);
      const __m512i s1 = _mm512_shuffle_epi8(table_zmm(t + 48), hi);
      // Adding bytes as 16-bit lanes lets the even record's carries spill into the odd record's
      // byte; mb sums the odd records alone, which lets widen_run_zmm separate the two.
      ma = _mm512_add_epi16(ma, _mm512_add_epi16(m0, m1));
      mb = _mm512_add_epi16(mb,
                            _mm512_add_epi16(_mm512_srli_epi16(m0, 8), _mm512_srli_epi16(m1, 8)));
      sa = _mm512_add_epi16(sa, _mm512_add_epi16(s0, s1));
      sb = _mm512_add_epi16(sb,
                            _mm512_add_epi16(_mm512_srli_epi16(s0, 8), _mm512_srli_epi16(s1, 8)));
    }
    widen_run_zmm(ma, mb, mse_acc);
    widen_run_zmm(sa, sb, sign_acc);
  }
  store_sums_zmm(mse_acc, mse_sums);
  store_sums_zmm(sign_acc, sign_sums);
}

}  // namespace

void first_pass_avx512(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                       std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                       std::uint32_t* sign_sums) {
  const std::size_t bytes = stride;
  std::size_t b = 0;
  // Pairs of blocks go through two_blocks; an odd last block takes the 256-bit single-block
  // kernel, whose exact sums are identical.
  for (; b + 2 <= block_count; b += 2) {
    two_blocks(tables, n, blocks + b * bytes, blocks + (b + 1) * bytes,
               mse_sums + kBlockRecords * b, sign_sums + kBlockRecords * b);
  }
  if (b < block_count) {
    first_pass_block_ymm(tables, n, blocks + b * bytes, mse_sums + kBlockRecords * b,
                         sign_sums + kBlockRecords * b);
  }
}

// The 256-bit form with the 32 registers of AVX-512: four queries at a time.
void first_pass_batch_avx512(const std::uint8_t* const* tables, std::size_t queries, std::size_t n,
                             const std::uint8_t* block, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums) {
  // Queries go four at a time and any remainder one at a time, in 256-bit registers only.
  first_pass_batch_ymm<4>(tables, queries, n, block, mse_sums, sign_sums);
}

}  // namespace norvex::quantizer::scan
