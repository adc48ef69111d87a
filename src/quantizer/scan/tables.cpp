// A query's tables: set-up and the fill of the rows.
#include "quantizer/scan/tables.h"

#include <algorithm>
#include <new>

#include "common/error.h"
#include "quantizer/checks.h"

namespace norvex::quantizer::scan {

void QueryTables::AlignedFree::operator()(float* p) const {
  ::operator delete[](p, std::align_val_t(64));
}

QueryTables::AlignedFloats QueryTables::aligned_floats(std::size_t count) {
  // Every table is written in full by its owner.
  return AlignedFloats(
      static_cast<float*>(::operator new[](count * sizeof(float), std::align_val_t(64))));
}

QueryTables::QueryTables(const ProdQuantizer& quantizer, std::span<const float> q_rot,
                         std::span<const float> q_proj, float qjl_scale, const RecordLayout& layout,
                         const TableFills& fills)
    : fills_(fills) {
  const std::size_t n = quantizer.n;
  const std::size_t w = quantizer.b - 1;
  k_ = std::size_t{1} << w;
  NVX_CHECK(q_proj.size() >= n, checks::out_of_bounds(q_proj.size(), n - 1));
  // The fields in order, without overlap: packed indices, sketch, gamma.
  const bool fits = layout.sign_offset >= quantizer.packed_mse_bytes() &&
                    layout.gamma_offset >= layout.sign_offset &&
                    layout.gamma_offset - layout.sign_offset >= quantizer.qjl_bytes() &&
                    layout.read_bytes >= layout.gamma_offset &&
                    layout.read_bytes - layout.gamma_offset >= sizeof(float);
  NVX_CHECK(fits, "record layout does not fit the quantizer's codes");
  ScanTables& t = tables_;
  t.n = n;
  t.w = w;
  t.sign_offset = layout.sign_offset;
  t.gamma_offset = layout.gamma_offset;
  t.qjl_scale = qjl_scale;
  read_bytes_ = layout.read_bytes;
  // A record need not start on a line boundary.
  t.record_lines = (read_bytes_ + 63) / 64 + 1;

  const std::vector<float>& c = quantizer.mse_quantizer.centroids;
  NVX_CHECK(c.size() == k_, checks::eq_failure("centroids.len() == k", c.size(), k_));
  // Each table row is the coordinate's k entries, repeated to fill the row; the entries are
  // q_rot[i] * c[j], as prepare_ip_query computes them.
  q_rot_whole_ = q_rot.size() >= n;
  constexpr std::size_t kLineFloats = 16;
  query_storage_.reset(new float[kRowFloats + (q_rot_whole_ ? 2 * n : n) + kLineFloats - 1]);
  const auto start = reinterpret_cast<std::uintptr_t>(query_storage_.get());
  query_ = reinterpret_cast<float*>((start + 63) & ~std::uintptr_t{63});
  float* levels16 = query_;
  float* q_proj_copy = query_ + kRowFloats;
  float* q_rot_copy = q_proj_copy + n;
  for (std::size_t j = 0; j < kRowFloats; ++j) levels16[j] = c[j % k_];
  std::copy_n(q_proj.begin(), n, q_proj_copy);
  if (q_rot_whole_) std::copy_n(q_rot.begin(), n, q_rot_copy);
  if (w <= 4 && n % 16 == 0 && q_rot_whole_) {
    t.q_proj_sum = fills_.lane_sum(q_proj_copy, n);
    t.q_rot = q_rot_copy;
    t.q_proj = q_proj_copy;
    t.levels16 = levels16;
  }
  if (w >= kWideMinW && w <= kWideMaxW && n % 8 == 0 && q_rot_whole_) {
    levels_.reset(new float[k_]);
    std::copy_n(c.begin(), k_, levels_.get());
    // n need not be a multiple of 16 here: the same sum in plain code (one copy, whatever the
    // level).
    float lanes[32] = {};
    for (std::size_t i = 0; i < n; ++i) lanes[i % 32] += q_proj_copy[i];
    t.q_proj_sum = fold32(lanes);
    t.q_rot = q_rot_copy;
    t.q_proj = q_proj_copy;
    t.levels = levels_.get();
  }
}

void QueryTables::fill_rows(std::span<const float> lut) const {
  std::call_once(rows_filled_, [&] {
    const std::size_t n = tables_.n;
    const std::size_t stride = tables_.w <= 4 ? kRowFloats : k_;
    mse_rows_ = aligned_floats(n * stride);
    sign_rows_ = aligned_floats((n + 3) / 4 * kRowFloats);
    float* rows = mse_rows_.get();
    const float* levels16 = query_;
    const float* q_proj = query_ + kRowFloats;
    if (stride == kRowFloats && q_rot_whole_) {
      fills_.level_rows(q_proj + n, n, levels16, rows);
    } else {
      NVX_CHECK(lut.size() >= n * k_, checks::eq_failure("lut.len() == n * k", lut.size(), n * k_));
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < stride; ++j) rows[i * stride + j] = lut[i * k_ + j % k_];
      }
    }
    // Nibble rows: entry v is the sum over the nibble's positions p < n, in increasing p, of
    // +q_proj[p] when bit p - 4j of v is set and -q_proj[p] when it is clear.
    const std::size_t nibbles = (n + 3) / 4;
    float* signs = sign_rows_.get();
    fills_.nibble_rows(q_proj, n / 4, signs);
    for (std::size_t j = n / 4; j < nibbles; ++j) {  // a last partial nibble
      float* row = signs + j * kRowFloats;
      for (unsigned v = 0; v < 16; ++v) {
        float sum = 0.0f;
        for (std::size_t bit = 0; bit < 4 && 4 * j + bit < n; ++bit) {
          const float q = q_proj[4 * j + bit];
          const float term = (v >> bit) & 1u ? q : -q;
          sum = bit == 0 ? term : sum + term;
        }
        row[v] = sum;
      }
    }
    tables_.mse_rows = mse_rows_.get();
    tables_.sign_rows = sign_rows_.get();
  });
}

}  // namespace norvex::quantizer::scan
