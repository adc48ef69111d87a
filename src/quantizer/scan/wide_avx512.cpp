// The wide kernels for AVX-512 (see kernels.h, OneKernel for the wide order): 16 coordinates
// per step in one register, whose 16 lanes are partial sums 16 * (step % 2) ..; the sketch's
// 16 bits are the mask of a masked add (a clear bit leaves its sum as it is, as the reference
// does). A last group of 8 coordinates goes through the 256-bit step (wide_ymm.h).
#include "quantizer/scan/wide_ymm.h"

namespace norvex::quantizer::scan {
namespace {

template <int W>
struct WideUnpackZmm {
  __m512i control;
  __m512i shifts;
  __m512i mask;
  explicit WideUnpackZmm(const WideUnpackYmm<W>& ymm) {
    control = _mm512_inserti64x4(_mm512_castsi256_si512(ymm.control), ymm.control, 1);
    shifts = _mm512_inserti64x4(_mm512_castsi256_si512(ymm.shifts), ymm.shifts, 1);
    mask = _mm512_set1_epi32((1 << W) - 1);
  }
  // The 16 indices of the two groups whose 2W bytes start at `packed`.
  __m512i indices(const std::uint8_t* packed) const {
    std::uint64_t lo, hi;
    std::memcpy(&lo, packed, 8);
    std::memcpy(&hi, packed + W, 8);
    const __m512i x =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi64x(static_cast<long long>(lo))),
                           _mm256_set1_epi64x(static_cast<long long>(hi)), 1);
    return _mm512_and_si512(_mm512_srlv_epi32(_mm512_shuffle_epi8(x, control), shifts), mask);
  }
};

template <int W>
inline void wide_step_zmm(const ScanTables& t, const WideUnpackZmm<W>& unpack,
                          const std::uint8_t* rec, const std::uint8_t* signs, std::size_t s,
                          __m512& acc, __m512& sacc) {
  const __m512i idx = unpack.indices(rec + 2 * W * s);
  const __m512 level = _mm512_i32gather_ps(idx, t.levels, 4);
  acc = _mm512_fmadd_ps(level, _mm512_loadu_ps(t.q_rot + 16 * s), acc);
  std::uint16_t bits;
  std::memcpy(&bits, signs + 2 * s, 2);
  sacc = _mm512_mask_add_ps(sacc, bits, sacc, _mm512_loadu_ps(t.q_proj + 16 * s));
}

template <int W>
void wide_records_zmm(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                      float* out) {
  const WideUnpackYmm<W> unpack_ymm;
  const WideUnpackZmm<W> unpack(unpack_ymm);
  const std::size_t groups = t.n / 8;
  const std::size_t steps = groups / 2;
  for (std::size_t r = 0; r < count; ++r) {
    const std::uint8_t* rec = records[r];
    prefetch_ahead(t, records, count, r);
    const std::uint8_t* signs = rec + t.sign_offset;
    __m512 acc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    __m512 sacc[2] = {_mm512_setzero_ps(), _mm512_setzero_ps()};
    std::size_t s = 0;
    for (; s + 2 <= steps; s += 2) {
      wide_step_zmm<W>(t, unpack, rec, signs, s, acc[0], sacc[0]);
      wide_step_zmm<W>(t, unpack, rec, signs, s + 1, acc[1], sacc[1]);
    }
    if (s < steps) wide_step_zmm<W>(t, unpack, rec, signs, s, acc[0], sacc[0]);
    alignas(64) float mse[32];
    alignas(64) float sign[32];
    for (int k = 0; k < 2; ++k) {
      _mm512_store_ps(mse + 16 * k, acc[k]);
      _mm512_store_ps(sign + 16 * k, sacc[k]);
    }
    if (groups % 2 == 1) {
      const std::size_t g = groups - 1;
      const std::size_t lane = 8 * (g % 4);
      __m256 a = _mm256_load_ps(mse + lane);
      __m256 sa = _mm256_load_ps(sign + lane);
      wide_group_ymm<W>(t, unpack_ymm, rec, signs, g, a, sa);
      _mm256_store_ps(mse + lane, a);
      _mm256_store_ps(sign + lane, sa);
    }
    float gamma;
    std::memcpy(&gamma, rec + t.gamma_offset, sizeof(gamma));
    out[r] = finish_score(fold32(mse), 2.0f * fold32(sign) - t.q_proj_sum, t.qjl_scale, gamma);
  }
}

}  // namespace

OneKernel wide_kernel_avx512(std::size_t w) {
  switch (w) {
    case 5:
      return &wide_records_zmm<5>;
    case 6:
      return &wide_records_zmm<6>;
    case 7:
      return &wide_records_zmm<7>;
    case 8:
      return &wide_records_zmm<8>;
    default:
      return nullptr;
  }
}

}  // namespace norvex::quantizer::scan
