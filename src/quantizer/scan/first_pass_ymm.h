// The first pass over one block in 256-bit registers (see first_pass.h), for the AVX2 kernel
// and the AVX-512 kernel's last odd block. Internal linkage, plain intrinsics: each including
// instruction-set file gets its own copy (see kernels.h).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "quantizer/scan/first_pass_kernels.h"

namespace norvex::quantizer::scan {
namespace {

// vpshufb indexes only within each 128-bit lane, so the 16 entries are copied into both lanes to
// serve all 32 records.
inline __m256i table_ymm(const std::uint8_t* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// A run's 16-bit sums of one part: lanes of `a` hold even + 256 * odd records (mod 2^16),
// lanes of `b` the odd records. Widened into acc[0..4): records 0, 2 .. 14; 16 .. 30; 1 .. 15;
// 17 .. 31.
inline void widen_run_ymm(__m256i a, __m256i b, __m256i* acc) {
  // With a = E + 256 * O mod 2^16 and b = O, a - 256 * b = E mod 2^16. Both sums are exact, since
  // a run adds at most 256 entries of 255 (65280).
  const __m256i even = _mm256_sub_epi16(a, _mm256_slli_epi16(b, 8));
  // 16-bit lane k holds records 2k and 2k + 1, so the low 128 bits carry records 0 .. 15 and the
  // high 128 bits records 16 .. 31.
  acc[0] = _mm256_add_epi32(acc[0], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(even)));
  acc[1] = _mm256_add_epi32(acc[1], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(even, 1)));
  acc[2] = _mm256_add_epi32(acc[2], _mm256_cvtepu16_epi32(_mm256_castsi256_si128(b)));
  acc[3] = _mm256_add_epi32(acc[3], _mm256_cvtepu16_epi32(_mm256_extracti128_si256(b, 1)));
}

// lanes[0..16) are the even records 0, 2 .. 30 and lanes[16..32) the odd ones; interleaving them
// writes record r's sum to out[r].
inline void store_sums_ymm(const __m256i* acc, std::uint32_t* out) {
  alignas(32) std::uint32_t lanes[32];
  for (int k = 0; k < 4; ++k) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8 * k), acc[k]);
  }
  for (int k = 0; k < 16; ++k) {
    out[2 * k] = lanes[k];
    out[2 * k + 1] = lanes[16 + k];
  }
}

inline void first_pass_block_ymm(const std::uint8_t* tables, std::size_t n,
                                 const std::uint8_t* block, std::uint32_t* mse_sums,
                                 std::uint32_t* sign_sums) {
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  __m256i mse_acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                        _mm256_setzero_si256()};
  __m256i sign_acc[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                         _mm256_setzero_si256()};
  const std::size_t columns = n / 2;
  // Runs of at most kRunColumns columns keep each 16-bit lane below 2^16; for example, n = 300 has
  // 150 columns, split into runs [0, 128) and [128, 150).
  for (std::size_t c0 = 0; c0 < columns; c0 += kRunColumns) {
    const std::size_t c1 = c0 + kRunColumns < columns ? c0 + kRunColumns : columns;
    __m256i ma = _mm256_setzero_si256();
    __m256i mb = _mm256_setzero_si256();
    __m256i sa = _mm256_setzero_si256();
    __m256i sb = _mm256_setzero_si256();
    for (std::size_t c = c0; c < c1; ++c) {
      const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(block + 32 * c));
      const __m256i lo = _mm256_and_si256(x, low4);
      // The 16-bit shift moves the next byte's low bits into bits 4-7, and the mask drops them;
      // nibbles are at most 15, so vpshufb never zeroes an entry.
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low4);
      // 64 table bytes per column: the scalar entries and then the sketch entries of coordinate
      // 2c, then the same two of coordinate 2c + 1.
      const std::uint8_t* t = tables + 64 * c;
      const __m256i m0 = _mm256_shuffle_epi8(table_ymm(t), lo);
      const __m256i s0 = _mm256_shuffle_epi8(table_ymm(t + 16), lo);
      const __m256i m1 = _mm256_shuffle_epi8(table_ymm(t + 32), hi);
      const __m256i s1 = _mm256_shuffle_epi8(table_ymm(t + 48), hi);
      // Byte adds in 16-bit lanes let the even record's carries reach the odd record's byte; mb
      // keeps the odd records alone, and widen_run_ymm recovers both from it.
      ma = _mm256_add_epi16(ma, _mm256_add_epi16(m0, m1));
      mb = _mm256_add_epi16(mb,
                            _mm256_add_epi16(_mm256_srli_epi16(m0, 8), _mm256_srli_epi16(m1, 8)));
      sa = _mm256_add_epi16(sa, _mm256_add_epi16(s0, s1));
      sb = _mm256_add_epi16(sb,
                            _mm256_add_epi16(_mm256_srli_epi16(s0, 8), _mm256_srli_epi16(s1, 8)));
    }
    widen_run_ymm(ma, mb, mse_acc);
    widen_run_ymm(sa, sb, sign_acc);
  }
  store_sums_ymm(mse_acc, mse_sums);
  store_sums_ymm(sign_acc, sign_sums);
}

// The batch pass (FirstPassBatchKernel) of Q queries over one block: each pair of columns is
// loaded and split into nibbles once for the Q queries, whose run sums stay in registers.
template <std::size_t Q>
inline void first_pass_batch_block_ymm(const std::uint8_t* const* tables, std::size_t n,
                                       const std::uint8_t* block, std::uint32_t* mse_sums,
                                       std::uint32_t* sign_sums) {
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i bits_a = _mm256_set1_epi8(0x11);
  const __m256i bits_b = _mm256_set1_epi8(0x22);
  __m256i mse_acc[Q][4];
  __m256i sign_acc[Q][4];
  for (std::size_t q = 0; q < Q; ++q) {
    for (int k = 0; k < 4; ++k) {
      mse_acc[q][k] = _mm256_setzero_si256();
      sign_acc[q][k] = _mm256_setzero_si256();
    }
  }
  const std::size_t pairs = n / 4;
  // kRunColumns columns per run: at most 2 * kRunColumns scalar entries of 255 per lane.
  constexpr std::size_t kRunPairs = kRunColumns / 2;
  for (std::size_t p0 = 0; p0 < pairs; p0 += kRunPairs) {
    const std::size_t p1 = p0 + kRunPairs < pairs ? p0 + kRunPairs : pairs;
    __m256i ma[Q], mb[Q], sa[Q], sb[Q];
    for (std::size_t q = 0; q < Q; ++q) {
      ma[q] = mb[q] = sa[q] = sb[q] = _mm256_setzero_si256();
    }
    for (std::size_t p = p0; p < p1; ++p) {
      // One prefetch request per pair, which covers the pair's 64 bytes.
      first_pass_prefetch(block + 64 * p);
      const __m256i x0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(block + 64 * p));
      const __m256i x1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(block + 64 * p + 32));
      // lo0 and hi0 are the nibbles of coordinates 4p and 4p + 1 (column 2p); lo1 and hi1 are
      // those of 4p + 2 and 4p + 3.
      const __m256i lo0 = _mm256_and_si256(x0, low4);
      const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi16(x0, 4), low4);
      const __m256i lo1 = _mm256_and_si256(x1, low4);
      const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(x1, 4), low4);
      // Per byte, bits 3 and 7 of column 2p move to bits 0 and 4, and those of column 2p + 1 move
      // to bits 1 and 5. The 16-bit shifts only carry bits into positions the masks drop.
      const __m256i z = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(x0, 3), bits_a),
                                        _mm256_and_si256(_mm256_srli_epi16(x1, 2), bits_b));
      // Folding bits 4-5 down to bits 2-3 gives the nibble of batch_sign_nibble. For example,
      // sketch bits 1, 0, 1, 1 for coordinates 4p .. 4p + 3 give 1 + 2 + 0 + 8 = 11.
      const __m256i sn = _mm256_and_si256(_mm256_or_si256(z, _mm256_srli_epi16(z, 2)), low4);
      for (std::size_t q = 0; q < Q; ++q) {
        // Each query uses kBatchPairBytes per pair: the scalar tables for lo0, hi0, lo1 and hi1 in
        // that order, then the sketch table at offset 64.
        const std::uint8_t* t = tables[q] + kBatchPairBytes * p;
        const __m256i m0 = _mm256_shuffle_epi8(table_ymm(t), lo0);
        const __m256i m1 = _mm256_shuffle_epi8(table_ymm(t + 16), hi0);
        const __m256i m2 = _mm256_shuffle_epi8(table_ymm(t + 32), lo1);
        const __m256i m3 = _mm256_shuffle_epi8(table_ymm(t + 48), hi1);
        const __m256i s = _mm256_shuffle_epi8(table_ymm(t + 64), sn);
        ma[q] = _mm256_add_epi16(
            ma[q], _mm256_add_epi16(_mm256_add_epi16(m0, m1), _mm256_add_epi16(m2, m3)));
        mb[q] = _mm256_add_epi16(
            mb[q],
            _mm256_add_epi16(_mm256_add_epi16(_mm256_srli_epi16(m0, 8), _mm256_srli_epi16(m1, 8)),
                             _mm256_add_epi16(_mm256_srli_epi16(m2, 8), _mm256_srli_epi16(m3, 8))));
        // The sketch adds one entry per pair, so a run's sketch sums stay at most 64 * 255 =
        // 16320.
        sa[q] = _mm256_add_epi16(sa[q], s);
        sb[q] = _mm256_add_epi16(sb[q], _mm256_srli_epi16(s, 8));
      }
    }
    for (std::size_t q = 0; q < Q; ++q) {
      widen_run_ymm(ma[q], mb[q], mse_acc[q]);
      widen_run_ymm(sa[q], sb[q], sign_acc[q]);
    }
  }
  // Query q's 32 sums go to entries 32q .. 32q + 31 of each output pointer passed in.
  for (std::size_t q = 0; q < Q; ++q) {
    store_sums_ymm(mse_acc[q], mse_sums + kBlockRecords * q);
    store_sums_ymm(sign_acc[q], sign_sums + kBlockRecords * q);
  }
}

// Any number of queries, G at a time.
template <std::size_t G>
inline void first_pass_batch_ymm(const std::uint8_t* const* tables, std::size_t queries,
                                 std::size_t n, const std::uint8_t* block, std::uint32_t* mse_sums,
                                 std::uint32_t* sign_sums) {
  std::size_t q = 0;
  // Full groups of G share each column load, and the remaining queries run one at a time with Q =
  // 1; for example, with G = 4 and 6 queries, queries 0 .. 3 run together and queries 4 and 5 run
  // singly.
  for (; q + G <= queries; q += G) {
    first_pass_batch_block_ymm<G>(tables + q, n, block, mse_sums + kBlockRecords * q,
                                  sign_sums + kBlockRecords * q);
  }
  for (; q < queries; ++q) {
    first_pass_batch_block_ymm<1>(tables + q, n, block, mse_sums + kBlockRecords * q,
                                  sign_sums + kBlockRecords * q);
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
