// The first pass's query tables, the packing of blocks and the scalar kernel: the reference
// that the SIMD kernels match bit for bit.
#include "quantizer/scan/first_pass.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/error.h"

namespace norvex::quantizer::scan {
namespace {

constexpr int kMaxEntry = 255;

// Quantizes the 8 values of one coordinate's part into entries of `step` above their minimum;
// returns the largest error.
double quantize_entries(const double* values, std::size_t count, double base, double step,
                        std::uint8_t* out) {
  // A product, not a quotient per entry: the divisions were most of a query's table build.
  // The entry may then round the other way at a tie; its error below is measured, not assumed.
  const double inv_step = 1.0 / step;
  double worst = 0.0;
  for (std::size_t j = 0; j < count; ++j) {
    // values[j] >= base, so the scaled value is at least 0 (and at most about kMaxEntry):
    // adding one half and truncating rounds it without a call to the maths library, which
    // took a fifth of a small search. Ties may round either way: the error below is the
    // entry's own.
    const double scaled = static_cast<double>(
        static_cast<std::int64_t>(std::min((values[j] - base) * inv_step, 2.0 * kMaxEntry) + 0.5));
    const double e = std::clamp(scaled, 0.0, static_cast<double>(kMaxEntry));
    out[j] = static_cast<std::uint8_t>(e);
    worst = std::max(worst, std::abs(values[j] - (base + step * e)));
  }
  return worst;
}

}  // namespace

namespace {
std::atomic<bool> g_enabled{true};
}  // namespace

void set_first_pass_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool first_pass_enabled() { return g_enabled.load(std::memory_order_relaxed); }

bool first_pass_supports(const ProdQuantizer& quantizer) {
  return quantizer.b >= 2 && quantizer.b <= 4 && quantizer.n % 2 == 0 && quantizer.n >= 2;
}

bool first_pass_batch_supports(const ProdQuantizer& quantizer) {
  return first_pass_supports(quantizer) && quantizer.n % 4 == 0;
}

void pack_first_pass_block(std::size_t n, std::size_t sign_offset,
                           const std::uint8_t* const* records, std::uint8_t* block) {
  pack_first_pass_block(n, 3, sign_offset, records, block);
}

namespace {

// One record's nibbles (index | sketch bit << 3) into column bytes out[32 * c].
void pack_nibble_record(std::size_t n, std::size_t w, const std::uint8_t* rec,
                        const std::uint8_t* signs, std::uint8_t* out) {
  std::size_t i = 0;
  if (w == 3) {
    // Eight 3-bit indices fill three bytes; their sketch bits one byte.
    for (; i + 8 <= n; i += 8) {
      const std::uint8_t* p = rec + 3 * (i / 8);
      const std::uint32_t v = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
      const std::uint32_t s = signs[i / 8];
      for (std::size_t k = 0; k < 4; ++k) {
        const std::uint32_t lo = ((v >> (6 * k)) & 7u) | (((s >> (2 * k)) & 1u) << 3);
        const std::uint32_t hi = ((v >> (6 * k + 3)) & 7u) | (((s >> (2 * k + 1)) & 1u) << 3);
        out[32 * (i / 2 + k)] = static_cast<std::uint8_t>(lo | (hi << 4));
      }
    }
  }
  const std::uint32_t mask = (std::uint32_t{1} << w) - 1;
  for (; i < n; i += 2) {
    std::uint8_t byte = 0;
    for (std::size_t h = 0; h < 2; ++h) {
      // A 3-bit index may straddle two bytes; narrower ones never do (w divides 8).
      const std::size_t bit = w * (i + h);
      const std::uint32_t window =
          rec[bit / 8] | (bit % 8 + w > 8 ? std::uint32_t{rec[bit / 8 + 1]} << 8 : 0u);
      const std::uint32_t idx = (window >> (bit % 8)) & mask;
      const std::uint32_t s = (signs[(i + h) / 8] >> ((i + h) % 8)) & 1u;
      byte |= static_cast<std::uint8_t>((idx | (s << 3)) << (4 * h));
    }
    out[32 * (i / 2)] = byte;
  }
}

}  // namespace

void pack_first_pass_block(std::size_t n, std::size_t w, std::size_t sign_offset,
                           const std::uint8_t* const* records, std::uint8_t* block) {
  for (std::size_t r = 0; r < kBlockRecords; ++r) {
    std::uint8_t* out = block + r;
    if (records[r] == nullptr) {
      for (std::size_t c = 0; c < n / 2; ++c) out[32 * c] = 0;
      continue;
    }
    pack_nibble_record(n, w, records[r], records[r] + sign_offset, out);
  }
}

FirstPassQuery FirstPassQuery::build(const ProdQuantizer& quantizer, std::span<const float> q_rot,
                                     std::span<const float> q_proj, float qjl_scale) {
  NVX_CHECK(first_pass_supports(quantizer), "the first pass needs 2- to 4-bit codes of even n");
  const std::size_t n = quantizer.n;
  NVX_CHECK(q_rot.size() >= n && q_proj.size() >= n, "first pass query shorter than n");
  const std::vector<float>& c = quantizer.mse_quantizer.centroids;
  NVX_CHECK(c.size() == std::size_t{1} << (quantizer.b - 1), "first pass of another codebook");
  // A nibble's 3 index bits: levels beyond the codebook's (1- and 2-bit indices) repeat it;
  // their entries are never looked up.
  const std::size_t k = c.size();
  FirstPassQuery q;
  q.n = n;
  q.qjl_scale = qjl_scale;
  q.tables.assign(32 * n, 0);

  // The entries as the fast scan's float tables hold them, and each part's widest range.
  std::vector<double> values(8 * n);
  double widest = 0.0;
  double widest_sign = 0.0;
  double sum_abs = 0.0;
  double sum_abs_proj = 0.0;
  bool finite = std::isfinite(qjl_scale);
  for (std::size_t i = 0; i < n; ++i) {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    double largest = 0.0;
    for (std::size_t j = 0; j < 8; ++j) {
      const double v = static_cast<double>(q_rot[i] * c[j % k]);
      values[8 * i + j] = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      largest = std::max(largest, std::abs(v));
    }
    finite = finite && std::isfinite(lo) && std::isfinite(hi) && std::isfinite(q_proj[i]);
    widest = std::max(widest, hi - lo);
    widest_sign = std::max(widest_sign, 2.0 * std::abs(static_cast<double>(q_proj[i])));
    sum_abs += largest;
    sum_abs_proj += std::abs(static_cast<double>(q_proj[i]));
  }
  if (!finite) {
    q.bound_fixed = std::numeric_limits<double>::infinity();
    q.bound_per_g = q.bound_fixed;
    return q;
  }
  q.mse_step = widest > 0.0 ? widest / kMaxEntry : 1.0;
  q.sign_step = widest_sign > 0.0 ? widest_sign / kMaxEntry : 1.0;
  double mse_error = 0.0;
  double sign_error = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* row = q.tables.data() + 32 * i;
    const double* v = values.data() + 8 * i;
    const double base = *std::min_element(v, v + 8);
    q.mse_base += base;
    mse_error += quantize_entries(v, 8, base, q.mse_step, row);
    std::memcpy(row + 8, row, 8);  // the sketch bit does not change the scalar part
    const double p = static_cast<double>(q_proj[i]);
    const double signed_values[2] = {-p, p};  // sketch bit clear, set
    const double sign_base = -std::abs(p);
    q.sign_base += sign_base;
    std::uint8_t entry[2];
    sign_error += quantize_entries(signed_values, 2, sign_base, q.sign_step, entry);
    std::memset(row + 16, entry[0], 8);
    std::memset(row + 24, entry[1], 8);
  }
  // The fast scan's float sums (at most n + 8 roundings deep, and the finish) stray from the
  // exact sums of its entries by at most (n + 16) * 2^-23 times the sum of the largest terms;
  // this also covers the rounding of the double arithmetic here.
  const double rounding = static_cast<double>(n + 16) * std::ldexp(1.0, -23);
  q.bound_fixed = mse_error + rounding * sum_abs;
  q.bound_per_g = sign_error + rounding * sum_abs_proj;
  return q;
}

FirstPassQuery FirstPassQuery::build_batch(const ProdQuantizer& quantizer,
                                           std::span<const float> q_rot,
                                           std::span<const float> q_proj, float qjl_scale) {
  NVX_CHECK(first_pass_batch_supports(quantizer), "the batch pass needs n a multiple of 4");
  FirstPassQuery q = build(quantizer, q_rot, q_proj, qjl_scale);
  if (!std::isfinite(q.bound_fixed) || !std::isfinite(q.bound_per_g)) return q;
  const std::size_t n = q.n;
  const std::size_t pairs = n / 4;
  std::vector<std::uint8_t> tables(kBatchPairBytes * pairs);
  // Sketch nibble bit k belongs to coordinate 4p + kOrder[k].
  constexpr std::size_t kOrder[4] = {0, 2, 1, 3};
  std::vector<double> values(16 * pairs);
  double widest = 0.0;
  double sum_abs_proj = 0.0;
  for (std::size_t p = 0; p < pairs; ++p) {
    double span = 0.0;
    for (std::size_t v = 0; v < 16; ++v) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 4; ++k) {
        const double x = static_cast<double>(q_proj[4 * p + kOrder[k]]);
        sum += (v >> k) & 1u ? x : -x;
      }
      values[16 * p + v] = sum;
    }
    for (std::size_t k = 0; k < 4; ++k) span += std::abs(static_cast<double>(q_proj[4 * p + k]));
    sum_abs_proj += span;
    widest = std::max(widest, 2.0 * span);
  }
  q.sign_step = widest > 0.0 ? widest / kMaxEntry : 1.0;
  q.sign_base = 0.0;
  double sign_error = 0.0;
  for (std::size_t p = 0; p < pairs; ++p) {
    std::uint8_t* row = tables.data() + kBatchPairBytes * p;
    // The scalar entries as the single pass has them (columns 2p and 2p + 1).
    for (std::size_t h = 0; h < 2; ++h) {
      const std::uint8_t* column = q.tables.data() + 64 * (2 * p + h);
      std::memcpy(row + 32 * h, column, 16);
      std::memcpy(row + 32 * h + 16, column + 32, 16);
    }
    const double* v = values.data() + 16 * p;
    const double base = *std::min_element(v, v + 16);
    q.sign_base += base;
    sign_error += quantize_entries(v, 16, base, q.sign_step, row + 64);
  }
  const double rounding = static_cast<double>(n + 16) * std::ldexp(1.0, -23);
  q.bound_per_g = sign_error + rounding * sum_abs_proj;
  q.tables = std::move(tables);
  return q;
}

void first_pass_batch_scalar(const std::uint8_t* const* tables, std::size_t queries, std::size_t n,
                             const std::uint8_t* block, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums) {
  for (std::size_t q = 0; q < queries; ++q) {
    for (std::size_t r = 0; r < kBlockRecords; ++r) {
      std::uint32_t mse = 0;
      std::uint32_t sign = 0;
      for (std::size_t p = 0; p < n / 4; ++p) {
        const std::uint8_t* t = tables[q] + kBatchPairBytes * p;
        const unsigned x0 = block[64 * p + r];
        const unsigned x1 = block[64 * p + 32 + r];
        mse += t[x0 & 15u] + t[16 + (x0 >> 4)] + t[32 + (x1 & 15u)] + t[48 + (x1 >> 4)];
        sign += t[64 + batch_sign_nibble(x0, x1)];
      }
      mse_sums[kBlockRecords * q + r] = mse;
      sign_sums[kBlockRecords * q + r] = sign;
    }
  }
}

void first_pass_scalar(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                       std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                       std::uint32_t* sign_sums) {
  const std::size_t columns = n / 2;
  for (std::size_t b = 0; b < block_count; ++b) {
    const std::uint8_t* block = blocks + b * stride;
    for (std::size_t r = 0; r < kBlockRecords; ++r) {
      std::uint32_t mse = 0;
      std::uint32_t sign = 0;
      for (std::size_t c = 0; c < columns; ++c) {
        const unsigned byte = block[32 * c + r];
        const std::uint8_t* lo = tables + 64 * c;
        const std::uint8_t* hi = lo + 32;
        mse += lo[byte & 15u] + hi[byte >> 4];
        sign += lo[16 + (byte & 15u)] + hi[16 + (byte >> 4)];
      }
      mse_sums[kBlockRecords * b + r] = mse;
      sign_sums[kBlockRecords * b + r] = sign;
    }
  }
}

}  // namespace norvex::quantizer::scan

namespace norvex::quantizer::scan {

bool first_pass_bytes_supports(const ProdQuantizer& quantizer) {
  return quantizer.b >= 5 && quantizer.b <= 9 && quantizer.n % 4 == 0 && quantizer.n >= 4;
}

FirstPassLevels first_pass_levels(const ProdQuantizer& quantizer) {
  const std::vector<float>& c = quantizer.mse_quantizer.centroids;
  double largest = 0.0;
  for (const float v : c) largest = std::max(largest, std::abs(static_cast<double>(v)));
  FirstPassLevels levels;
  levels.step = largest > 0.0 && std::isfinite(largest) ? largest / 63.0 : 1.0;
  levels.bytes.resize(c.size());
  for (std::size_t j = 0; j < c.size(); ++j) {
    const double scaled = std::nearbyint(static_cast<double>(c[j]) / levels.step);
    // A NaN level becomes 64 (0): the query's bound is then NaN and the pass does not run.
    const double e = std::isnan(scaled) ? 0.0 : std::clamp(scaled, -63.0, 63.0);
    levels.bytes[j] = static_cast<std::uint8_t>(static_cast<int>(e) + 64);
  }
  return levels;
}

void pack_first_pass_bytes_block(std::size_t n, std::size_t w, std::size_t sign_offset,
                                 const std::uint8_t* level_bytes,
                                 const std::uint8_t* const* records, std::uint8_t* block) {
  const std::uint32_t mask = (std::uint32_t{1} << w) - 1;
  for (std::size_t r = 0; r < kBlockRecords; ++r) {
    const std::uint8_t* rec = records[r];
    std::uint8_t* out = block + 4 * r;
    if (rec == nullptr) {
      for (std::size_t c = 0; c < n / 4; ++c) std::memset(out + 128 * c, 0, 4);
      continue;
    }
    const std::uint8_t* signs = rec + sign_offset;
    for (std::size_t i = 0; i < n; ++i) {
      // Indices of up to 8 bits span at most two bytes; the sketch follows the indices.
      const std::size_t bit = w * i;
      const std::uint32_t window = rec[bit / 8] | (std::uint32_t{rec[bit / 8 + 1]} << 8);
      const std::uint32_t idx = (window >> (bit % 8)) & mask;
      const std::uint32_t s = (signs[i / 8] >> (i % 8)) & 1u;
      out[128 * (i / 4) + i % 4] = static_cast<std::uint8_t>(level_bytes[idx] | (s << 7));
    }
  }
}

FirstPassQuery FirstPassQuery::build_bytes(const ProdQuantizer& quantizer,
                                           std::span<const float> q_rot,
                                           std::span<const float> q_proj, float qjl_scale) {
  NVX_CHECK(first_pass_bytes_supports(quantizer), "the byte first pass needs b of 5 .. 9");
  const std::size_t n = quantizer.n;
  NVX_CHECK(q_rot.size() >= n && q_proj.size() >= n, "first pass query shorter than n");
  const std::vector<float>& c = quantizer.mse_quantizer.centroids;
  const FirstPassLevels levels = first_pass_levels(quantizer);
  NVX_CHECK(c.size() == levels.bytes.size(), "first pass levels of another codebook");
  FirstPassQuery q;
  q.bytes = true;
  q.n = n;
  q.qjl_scale = qjl_scale;
  q.tables.assign(2 * n, 0);
  double q_max = 0.0;
  double p_max = 0.0;
  bool finite = std::isfinite(qjl_scale);
  for (std::size_t i = 0; i < n; ++i) {
    finite = finite && std::isfinite(q_rot[i]) && std::isfinite(q_proj[i]);
    q_max = std::max(q_max, std::abs(static_cast<double>(q_rot[i])));
    p_max = std::max(p_max, std::abs(static_cast<double>(q_proj[i])));
  }
  if (!finite) {
    q.bound_fixed = std::numeric_limits<double>::infinity();
    q.bound_per_g = q.bound_fixed;
    return q;
  }
  const double q_step = q_max > 0.0 ? q_max / 127.0 : 1.0;
  const double p_step = p_max > 0.0 ? p_max / 127.0 : 1.0;
  q.mse_step = q_step * levels.step;
  q.sign_step = p_step / 64.0;  // a set bit counts 128 times its entry
  double sum_qm = 0.0;
  double sum_qs = 0.0;
  double mse_error = 0.0;
  double sign_error = 0.0;
  double sum_abs = 0.0;
  double sum_abs_proj = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(q_rot[i]);
    const double qm = std::clamp(std::nearbyint(x / q_step), -127.0, 127.0);
    q.tables[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(qm));
    sum_qm += qm;
    double worst = 0.0;
    double largest = 0.0;
    for (std::size_t j = 0; j < c.size(); ++j) {
      const double v = x * static_cast<double>(c[j]);  // exact: a product of two floats
      const double a = q.mse_step * qm * (static_cast<double>(levels.bytes[j]) - 64.0);
      worst = std::max(worst, std::abs(v - a));
      largest = std::max(largest, std::abs(v));
    }
    mse_error += worst;
    sum_abs += largest;
    const double p = static_cast<double>(q_proj[i]);
    const double qs = std::clamp(std::nearbyint(p / p_step), -127.0, 127.0);
    q.tables[n + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(qs));
    sum_qs += qs;
    sign_error += std::abs(p - p_step * qs);
    sum_abs_proj += std::abs(p);
  }
  q.mse_base = -64.0 * q.mse_step * sum_qm;
  q.sign_base = -p_step * sum_qs;
  // The exact code score's float products and sums (the wide kernels' fused products, the
  // tile kernels' rounded ones) stray from the exact sum by at most (n + 18) * 2^-23 times the
  // sum of the largest terms; this also covers the double arithmetic here.
  const double rounding = static_cast<double>(n + 18) * std::ldexp(1.0, -23);
  q.bound_fixed = mse_error + rounding * sum_abs;
  q.bound_per_g = sign_error + rounding * sum_abs_proj;
  if (!std::isfinite(q.bound_fixed) || !std::isfinite(q.bound_per_g)) {
    q.bound_fixed = std::numeric_limits<double>::infinity();
    q.bound_per_g = q.bound_fixed;
  }
  return q;
}

void first_pass_bytes_scalar(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                             std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums) {
  const auto* qm = reinterpret_cast<const std::int8_t*>(tables);
  const auto* qs = qm + n;
  for (std::size_t b = 0; b < block_count; ++b) {
    const std::uint8_t* block = blocks + b * stride;
    for (std::size_t r = 0; r < kBlockRecords; ++r) {
      std::int32_t mse = 0;
      std::int32_t sign = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t x = block[128 * (i / 4) + 4 * r + i % 4];
        mse += (x & 0x7f) * qm[i];
        sign += (x & 0x80) * qs[i];
      }
      mse_sums[kBlockRecords * b + r] = static_cast<std::uint32_t>(mse);
      sign_sums[kBlockRecords * b + r] = static_cast<std::uint32_t>(sign);
    }
  }
}

}  // namespace norvex::quantizer::scan
