// The table fills (see TableFills in tables.h), written once in plain loops the compiler
// vectorises for the instruction set of the file that includes this: scalar.cpp,
// fills_avx2.cpp, fills_avx512.cpp. Internal linkage, as every kernel (see kernels.h).
#pragma once

#include <cstring>

#include "quantizer/scan/kernels.h"

namespace norvex::quantizer::scan {
namespace {

// kNibbleSigns.of[bit][v]: +1 when bit `bit` of v is set, else -1. A plain array: no std
// template may be instantiated in a kernel file.
struct NibbleSigns {
  float of[4][16];
};
constexpr NibbleSigns kNibbleSigns = [] {
  NibbleSigns signs{};
  for (unsigned bit = 0; bit < 4; ++bit) {
    for (unsigned v = 0; v < 16; ++v) signs.of[bit][v] = (v >> bit) & 1u ? 1.0f : -1.0f;
  }
  return signs;
}();

void fill_level_rows(const float* q_rot, std::size_t n, const float* levels, float* rows) {
  for (std::size_t i = 0; i < n; ++i) {
    float* row = rows + i * kRowFloats;
    const float q = q_rot[i];
    for (std::size_t j = 0; j < kRowFloats; ++j) row[j] = q * levels[j];
  }
}

// q * (+-1) is exact, so these are the branchy sums' bits.
void fill_nibble_rows(const float* q_proj, std::size_t whole, float* rows) {
  for (std::size_t j = 0; j < whole; ++j) {
    float* row = rows + j * kRowFloats;
    const float* q = q_proj + 4 * j;
    for (unsigned v = 0; v < 16; ++v) {
      const auto& s = kNibbleSigns.of;
      row[v] = ((q[0] * s[0][v] + q[1] * s[1][v]) + q[2] * s[2][v]) + q[3] * s[3][v];
    }
  }
}

// Kept in vector registers: a graph build sets up a query for every node it links.
float lane_sum(const float* q, std::size_t n) {
  using Lanes = float __attribute__((vector_size(64)));
  Lanes low = {}, high = {}, v;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    std::memcpy(&v, q + i, sizeof(v));
    low += v;
    std::memcpy(&v, q + i + 16, sizeof(v));
    high += v;
  }
  if (i < n) {
    std::memcpy(&v, q + i, sizeof(v));
    low += v;
  }
  float lanes[32];
  std::memcpy(lanes, &low, sizeof(low));
  std::memcpy(lanes + 16, &high, sizeof(high));
  return fold32(lanes);
}

inline TableFills table_fills() { return {&fill_level_rows, &fill_nibble_rows, &lane_sum}; }

}  // namespace
}  // namespace norvex::quantizer::scan
