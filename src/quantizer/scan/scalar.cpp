// The scalar kernels: the references every SIMD kernel matches bit for bit, and the plain
// table fills. They run at every SimdLevel.
#include <cmath>
#include <cstring>

#include "quantizer/scan/fills.h"
#include "quantizer/scan/kernels.h"

namespace norvex::quantizer::scan {
namespace {

// This is the reference for the one-record and wide kernels. It reads w-bit indices from the low
// bits upward out of a 64-bit window, loading a byte whenever fewer than w bits are left. Each
// coordinate goes into lane i % 32, and the lanes are folded only at the end, as the SIMD lanes
// are. For w = 3, byte 0 yields two indices and leaves 2 bits, and byte 1 is then or-ed in shifted
// left by 2.
float one_record_scalar(const ScanTables& t, const float* levels, const std::uint8_t* rec) {
  float mse[32] = {};
  float sign[32] = {};
  const std::uint32_t mask = (std::uint32_t{1} << t.w) - 1;
  std::uint64_t window = 0;
  std::size_t avail = 0;
  const std::uint8_t* byte = rec;
  const std::uint8_t* signs = rec + t.sign_offset;
  for (std::size_t i = 0; i < t.n; ++i) {
    while (avail < t.w) {
      window |= std::uint64_t{*byte++} << avail;
      avail += 8;
    }
    const float level = levels[window & mask];
    window >>= t.w;
    avail -= t.w;
    mse[i % 32] = std::fma(level, t.q_rot[i], mse[i % 32]);
    // Sign bit i is bit i % 8 of byte i / 8, and the lanes sum q_proj over the set bits only. Then
    // 2 * set - total gives the signed sum. For example, with q_proj {1, 2} and bits {1, 0}: 2 * 1
    // - 3 = -1, which is +1 - 2.
    if ((signs[i / 8] >> (i % 8)) & 1u) sign[i % 32] += t.q_proj[i];
  }
  float gamma;
  std::memcpy(&gamma, rec + t.gamma_offset, sizeof(gamma));
  return finish_score(fold32(mse), 2.0f * fold32(sign) - t.q_proj_sum, t.qjl_scale, gamma);
}

}  // namespace

float score_record_scalar(const ScanTables& t, const std::uint8_t* rec) {
  const std::size_t k = std::size_t{1} << t.w;
  // For w <= 4 each row repeats the coordinate's k entries to kRowFloats floats, so the stride is
  // a whole row. For larger w a row is exactly k floats.
  const std::size_t stride = t.w <= 4 ? kRowFloats : k;
  const std::uint32_t mask = static_cast<std::uint32_t>(k - 1);
  float mse = 0.0f;
  std::uint64_t window = 0;
  std::size_t avail = 0;
  const std::uint8_t* byte = rec;
  const float* row = t.mse_rows;
  for (std::size_t i = 0; i < t.n; ++i, row += stride) {
    while (avail < t.w) {
      window |= std::uint64_t{*byte++} << avail;
      avail += 8;
    }
    mse += row[window & mask];
    window >>= t.w;
    avail -= t.w;
  }
  float sign_sum = 0.0f;
  const std::uint8_t* signs = rec + t.sign_offset;
  const std::size_t nibbles = (t.n + 3) / 4;
  for (std::size_t j = 0; j < nibbles; ++j) {
    // Even nibbles take the low half of a byte and odd nibbles the high half. The four sign bits
    // index a row of precomputed signed sums. With n = 10 there are 3 nibbles, and the last row
    // covers only positions 8 and 9.
    const unsigned v = (signs[j / 2] >> (4 * (j & 1))) & 15u;
    sign_sum += t.sign_rows[j * kRowFloats + v];
  }
  float gamma;
  std::memcpy(&gamma, rec + t.gamma_offset, sizeof(gamma));
  return finish_score(mse, sign_sum, t.qjl_scale, gamma);
}

void one_records_scalar(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                        float* out) {
  // levels16 is the centroids repeated over 16 entries, so every index below k finds its centroid.
  for (std::size_t i = 0; i < count; ++i) out[i] = one_record_scalar(t, t.levels16, records[i]);
}

void wide_records_scalar(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                         float* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = one_record_scalar(t, t.levels, records[i]);
}

TableFills table_fills_scalar() { return table_fills(); }

}  // namespace norvex::quantizer::scan
