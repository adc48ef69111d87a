// The light scoring's scalar reference (see light.h).
#include "quantizer/scan/light.h"

#include <vector>

namespace norvex::quantizer::scan {
namespace {

float dot_scalar(const float* a, const float* b, std::size_t n) {
  float acc[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  float sum = 0.0f;
  for (; i < n; ++i) sum += a[i] * b[i];
  for (const float x : acc) sum += x;
  return sum;
}

// Each byte's eight bits as floats 0 and 1, low bit first: multiplying by a row is the same
// as by the bits themselves, and loads where shifting one bit at a time would not vectorise.
struct BitRows {
  float row[256][8];
  BitRows() {
    for (unsigned v = 0; v < 256; ++v) {
      for (unsigned j = 0; j < 8; ++j) row[v][j] = static_cast<float>((v >> j) & 1u);
    }
  }
};
const BitRows kBitRows;

float sign_sum_scalar(const std::uint8_t* bits, const float* q, std::size_t n, float total) {
  float acc[8] = {};
  std::size_t p = 0;
  for (; p + 8 <= n; p += 8) {
    const float* row = kBitRows.row[bits[p / 8]];
    for (std::size_t j = 0; j < 8; ++j) acc[j] += row[j] * q[p + j];
  }
  float set = 0.0f;
  for (; p < n; ++p) set += static_cast<float>((bits[p / 8] >> (p % 8)) & 1u) * q[p];
  for (const float x : acc) set += x;
  return 2.0f * set - total;
}

void dot_codes_scalar(const float* a, const std::uint8_t* const* codes, std::size_t count,
                      std::size_t w, const float* levels16, std::size_t n,
                      std::size_t /*fetch_bytes*/, float* out) {
  thread_local std::vector<float> levels;
  levels.resize(n);
  for (std::size_t c = 0; c < count; ++c) {
    decode_levels(codes[c], w, levels16, n, levels.data());
    out[c] = dot_scalar(a, levels.data(), n);
  }
}

}  // namespace

void decode_levels(const std::uint8_t* code, std::size_t w, const float* levels16, std::size_t n,
                   float* out) {
  const unsigned mask = (1u << w) - 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t bit = w * i;
    const unsigned pair = code[bit / 8] | (unsigned{code[bit / 8 + 1]} << 8);
    out[i] = levels16[(pair >> (bit % 8)) & mask];
  }
}

LightKernels light_kernels_scalar() { return {dot_scalar, sign_sum_scalar, dot_codes_scalar}; }

}  // namespace norvex::quantizer::scan
