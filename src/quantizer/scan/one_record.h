// The AVX-512 one-record kernel (see OneKernel in kernels.h), written once over the way a
// group's sixteen indices are unpacked: one_record_avx512.cpp (shifts) and
// one_record_avx512vbmi.cpp (a VBMI multishift). Sixteen coordinates of a record per step: the
// codebook levels picked by a permute of the 16-entry level row and multiplied into the sums
// by the rotated query in one fused multiply-add; the sketch's sixteen signs are the mask of
// one masked add. Internal linkage, as every kernel (see kernels.h).
#pragma once

#include <immintrin.h>

#include <cstring>

#include "quantizer/scan/kernels.h"

namespace norvex::quantizer::scan {
namespace {

// s[l] += s[l + 8], s[l] += s[l + 4], s[l] += s[l + 2], then s[0] + s[1].
inline float fold16(__m512 v) {
  const __m256 h8 = _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1));
  const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
  const __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
  const __m128 h1 = _mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1));
  return _mm_cvtss_f32(h1);
}

// Sums of one record's coordinates, in two sets so that each chain of dependent adds is half
// as long: lane l of set h holds those i with i mod 32 == 16 h + l.
struct Sums {
  __m512 mse[2];
  __m512 sign[2];
};

inline Sums zero_sums() {
  const __m512 z = _mm512_setzero_ps();
  return {{z, z}, {z, z}};
}

// Adds group g (coordinates 16 g .. 16 g + 15) of record `rec` to set H of its sums.
// Unpack::indices<W>(packed) returns the group's sixteen indices, index l in the low bits of
// lane l (higher bits are ignored: the permute reads four, and the level row repeats with
// period 2^W); index l sits at bit W*l of the group's 2W bytes.
template <int W, typename Unpack, int H>
inline void add_group(const ScanTables& t, __m512 levels, std::size_t g, const std::uint8_t* rec,
                      Sums& s) {
  const std::size_t i = 16 * g;
  const __m512i idx = Unpack::template indices<W>(rec + g * 2 * W);
  const __m512 level = _mm512_permutexvar_ps(idx, levels);
  s.mse[H] = _mm512_fmadd_ps(level, _mm512_loadu_ps(t.q_rot + i), s.mse[H]);
  std::uint16_t bits;
  std::memcpy(&bits, rec + t.sign_offset + 2 * g, 2);
  s.sign[H] = _mm512_mask_add_ps(s.sign[H], bits, s.sign[H], _mm512_loadu_ps(t.q_proj + i));
}

inline float finish(const ScanTables& t, const Sums& s, const std::uint8_t* rec) {
  float gamma;
  std::memcpy(&gamma, rec + t.gamma_offset, sizeof(gamma));
  const float mse = fold16(_mm512_add_ps(s.mse[0], s.mse[1]));
  const float sign = fold16(_mm512_add_ps(s.sign[0], s.sign[1]));
  return finish_score(mse, 2.0f * sign - t.q_proj_sum, t.qjl_scale, gamma);
}

// Up to two records per pass, each with two sets of sums: four independent chains of
// dependent adds keep the core busy while each waits on its last add.
template <int W, typename Unpack>
void one_records(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                 float* out) {
  const __m512 levels = _mm512_loadu_ps(t.levels16);
  const std::size_t groups = t.n / 16;
  std::size_t r = 0;
  for (; r + 2 <= count; r += 2) {
    const std::uint8_t* a = records[r];
    const std::uint8_t* b = records[r + 1];
    prefetch_ahead(t, records, count, r);
    prefetch_ahead(t, records, count, r + 1);
    Sums sa = zero_sums();
    Sums sb = zero_sums();
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
      add_group<W, Unpack, 0>(t, levels, g, a, sa);
      add_group<W, Unpack, 0>(t, levels, g, b, sb);
      add_group<W, Unpack, 1>(t, levels, g + 1, a, sa);
      add_group<W, Unpack, 1>(t, levels, g + 1, b, sb);
    }
    if (g < groups) {
      add_group<W, Unpack, 0>(t, levels, g, a, sa);
      add_group<W, Unpack, 0>(t, levels, g, b, sb);
    }
    out[r] = finish(t, sa, a);
    out[r + 1] = finish(t, sb, b);
  }
  if (r < count) {
    const std::uint8_t* a = records[r];
    Sums sa = zero_sums();
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
      add_group<W, Unpack, 0>(t, levels, g, a, sa);
      add_group<W, Unpack, 1>(t, levels, g + 1, a, sa);
    }
    if (g < groups) add_group<W, Unpack, 0>(t, levels, g, a, sa);
    out[r] = finish(t, sa, a);
  }
}

// The kernel for index width w; none for w > 4.
template <typename Unpack>
OneKernel one_record_kernel_for(std::size_t w) {
  switch (w) {
    case 1:
      return &one_records<1, Unpack>;
    case 2:
      return &one_records<2, Unpack>;
    case 3:
      return &one_records<3, Unpack>;
    case 4:
      return &one_records<4, Unpack>;
    default:
      return nullptr;
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
