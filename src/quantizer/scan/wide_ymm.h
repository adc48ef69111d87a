// The wide kernels in 256-bit registers (see kernels.h, OneKernel for the wide order): per
// group of 8 coordinates, the group's w bytes of indices are unpacked into 8 dwords (a byte
// shuffle, a shift per lane, a mask), their levels gathered from the 2^w-entry table and
// fused-multiply-added with the rotated query into partial sums (i mod 32); the sketch byte's
// set bits add the projected query into a second set. Internal linkage, plain intrinsics:
// each including instruction-set file gets its own copy (see kernels.h).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quantizer/scan/kernels.h"

namespace norvex::quantizer::scan {
namespace {

template <int W>
struct WideUnpackYmm {
  __m256i control;
  __m256i shifts;
  __m256i mask;
  WideUnpackYmm() {
    alignas(32) std::int8_t c[32];
    alignas(32) std::int32_t s[8];
    for (int k = 0; k < 8; ++k) {
      const int byte = (W * k) / 8;
      // Both 128-bit halves of the register hold the group's 8 bytes.
      for (int h = 0; h < 2; ++h) {
        std::int8_t* d = c + 16 * h + 4 * (k % 4);
        if ((k < 4) != (h == 0)) continue;
        d[0] = static_cast<std::int8_t>(byte);
        d[1] = static_cast<std::int8_t>(byte + 1 < 8 ? byte + 1 : 0x80);
        d[2] = static_cast<std::int8_t>(0x80);
        d[3] = static_cast<std::int8_t>(0x80);
      }
      s[k] = (W * k) % 8;
    }
    control = _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
    shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(s));
    mask = _mm256_set1_epi32((1 << W) - 1);
  }
  // The 8 indices of the group whose W bytes start at `packed` (8 bytes readable).
  __m256i indices(const std::uint8_t* packed) const {
    std::uint64_t v;
    std::memcpy(&v, packed, 8);
    const __m256i x = _mm256_set1_epi64x(static_cast<long long>(v));
    return _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(x, control), shifts), mask);
  }
};

// One group of 8 coordinates (g), whose levels are `level`, into the partial sums acc and sacc
// (lanes 8 * (g % 4) ..); `set` holds the group's sign bits, bit l of the group in the top bit
// of lane l.
inline void group_ymm(const ScanTables& t, __m256 level, __m256i set, std::size_t g, __m256& acc,
                      __m256& sacc) {
  acc = _mm256_fmadd_ps(level, _mm256_loadu_ps(t.q_rot + 8 * g), acc);
  // A clear bit adds +0: the sums start at +0 and so are never -0, and x + 0 = x.
  const __m256 added = _mm256_blendv_ps(_mm256_setzero_ps(), _mm256_loadu_ps(t.q_proj + 8 * g),
                                        _mm256_castsi256_ps(set));
  sacc = _mm256_add_ps(sacc, added);
}

// The sign bits of group g (of byte signs[g]) in the top bits of its lanes.
inline __m256i group_signs(const std::uint8_t* signs, std::size_t g) {
  return _mm256_sllv_epi32(_mm256_set1_epi32(signs[g]),
                           _mm256_setr_epi32(31, 30, 29, 28, 27, 26, 25, 24));
}

// The levels of group g through a gather from the 2^W-entry table.
template <int W>
struct GatherLevels {
  const ScanTables& t;
  const WideUnpackYmm<W>& unpack;
  __m256 operator()(const std::uint8_t* rec, std::size_t g) const {
    return _mm256_i32gather_ps(t.levels, unpack.indices(rec + W * g), 4);
  }
};

template <int W>
inline void wide_group_ymm(const ScanTables& t, const WideUnpackYmm<W>& unpack,
                           const std::uint8_t* rec, const std::uint8_t* signs, std::size_t g,
                           __m256& acc, __m256& sacc) {
  group_ymm(t, GatherLevels<W>{t, unpack}(rec, g), group_signs(signs, g), g, acc, sacc);
}

// Every record in the one-record kernels' order; levels_of(rec, g) gives group g's 8 levels.
template <typename LevelsOf>
void records_ymm(const ScanTables& t, const LevelsOf& levels_of,
                 const std::uint8_t* const* records, std::size_t count, float* out) {
  // Bit 8k + l of a word of four sign bytes to the top of lane l, for group k of the four.
  const __m256i to_top[4] = {_mm256_setr_epi32(31, 30, 29, 28, 27, 26, 25, 24),
                             _mm256_setr_epi32(23, 22, 21, 20, 19, 18, 17, 16),
                             _mm256_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8),
                             _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)};
  const std::size_t groups = t.n / 8;
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint8_t* rec = records[r];
    prefetch_ahead(t, records, count, r);
    const std::uint8_t* signs = rec + t.sign_offset;
    __m256 acc[4], sacc[4];
    for (int k = 0; k < 4; ++k) acc[k] = sacc[k] = _mm256_setzero_ps();
    std::size_t g = 0;
    for (; g + 4 <= groups; g += 4) {
      std::uint32_t word;
      std::memcpy(&word, signs + g, 4);
      const __m256i four = _mm256_set1_epi32(static_cast<int>(word));
      for (int k = 0; k < 4; ++k) {
        group_ymm(t, levels_of(rec, g + k), _mm256_sllv_epi32(four, to_top[k]), g + k, acc[k],
                  sacc[k]);
      }
    }
    for (int k = 0; g < groups; ++g, ++k) {
      group_ymm(t, levels_of(rec, g), group_signs(signs, g), g, acc[k], sacc[k]);
    }
    alignas(32) float mse[32];
    alignas(32) float sign[32];
    for (int k = 0; k < 4; ++k) {
      _mm256_store_ps(mse + 8 * k, acc[k]);
      _mm256_store_ps(sign + 8 * k, sacc[k]);
    }
    float gamma;
    std::memcpy(&gamma, rec + t.gamma_offset, sizeof(gamma));
    out[r] = finish_score(fold32(mse), 2.0f * fold32(sign) - t.q_proj_sum, t.qjl_scale, gamma);
  }
}

template <int W>
void wide_records_ymm(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                      float* out) {
  const WideUnpackYmm<W> unpack;
  records_ymm(t, GatherLevels<W>{t, unpack}, records, count, out);
}

inline OneKernel wide_kernel_ymm(std::size_t w) {
  switch (w) {
    case 5:
      return &wide_records_ymm<5>;
    case 6:
      return &wide_records_ymm<6>;
    case 7:
      return &wide_records_ymm<7>;
    case 8:
      return &wide_records_ymm<8>;
    default:
      return nullptr;
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
