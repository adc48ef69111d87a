// Nearest codebook level of a rotated coordinate (internal to src/quantizer/).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace norvex::quantizer::levels {

// Number of levels strictly below v in the ascending levels c[0..k) (k >= 1): a branch-free
// binary search, since rotated coordinates land in unpredictable cells.
inline std::size_t levels_below(const float* c, std::size_t k, float v) {
  const float* base = c;
  for (std::size_t len = k; len > 1;) {
    const std::size_t half = len / 2;
    base = base[half] < v ? base + half : base;
    len -= half;
  }
  return static_cast<std::size_t>(base - c) + (*base < v ? 1 : 0);
}

// Index of the level nearest to v: levels are ascending; an exact tie goes to the lower one.
inline std::uint16_t nearest_level(const float* c, std::size_t k, float v) {
  const std::size_t pos = levels_below(c, k, v);
  if (pos == 0) return 0;
  if (pos == k) return static_cast<std::uint16_t>(k - 1);
  const bool lower = std::fabs(v - c[pos - 1]) <= std::fabs(c[pos] - v);
  return static_cast<std::uint16_t>(lower ? pos - 1 : pos);
}

// nearest_level for every y[i], for a fixed small level count: the same answer without a
// search. pos = the number of levels below v; the neighbours c[pos - 1] and c[pos] are the
// largest level below v and the smallest one not below it, picked by comparisons in level
// order, so the loop over i vectorises. Always inlined: a copy of it in the file of one
// instruction set must never be the one the rest of the program links to.
template <std::size_t K>
[[gnu::always_inline]] inline void nearest_levels(const float* c, const float* y, std::size_t n,
                                                  std::uint16_t* out) {
  float levels[K];
  for (std::size_t j = 0; j < K; ++j) levels[j] = c[j];
  for (std::size_t i = 0; i < n; ++i) {
    const float v = y[i];
    unsigned pos = 0;
    float below = levels[0];
    float above = levels[K - 1];
    for (std::size_t j = 0; j < K; ++j) {
      const bool is_below = levels[j] < v;
      pos += is_below ? 1u : 0u;
      below = is_below ? levels[j] : below;
    }
    for (std::size_t j = K; j-- > 0;) above = levels[j] < v ? above : levels[j];
    const bool lower = std::fabs(v - below) <= std::fabs(above - v);
    const unsigned inner = lower ? pos - 1 : pos;
    out[i] = static_cast<std::uint16_t>(pos == 0   ? 0u
                                        : pos == K ? static_cast<unsigned>(K - 1)
                                                   : inner);
  }
}

// nearest_levels<K> for the K among Ks that equals k; false, with nothing written, when none
// does.
template <std::size_t... Ks>
[[gnu::always_inline]] inline bool nearest_levels_among(std::size_t k, const float* c,
                                                        const float* y, std::size_t n,
                                                        std::uint16_t* out) {
  return ((k == Ks && (nearest_levels<Ks>(c, y, n, out), true)) || ...);
}

// The level counts of 2 to 5 bits: 2, 4, 8 or 16 levels.
[[gnu::always_inline]] inline bool nearest_levels_fixed(std::size_t k, const float* c,
                                                        const float* y, std::size_t n,
                                                        std::uint16_t* out) {
  return nearest_levels_among<2, 4, 8, 16>(k, c, y, n, out);
}

// nearest_levels_fixed compiled for AVX2 and for AVX-512 (levels_avx2.cpp, levels_avx512.cpp):
// the same answers, since the comparisons are exact at any width. Call one only when
// simd_level() has its instruction set.
bool nearest_levels_avx2(std::size_t k, const float* c, const float* y, std::size_t n,
                         std::uint16_t* out);
bool nearest_levels_avx512(std::size_t k, const float* c, const float* y, std::size_t n,
                           std::uint16_t* out);

// nearest_level(c, k, y[i]) into out[i] for i < n, with the kernel of the widest instruction
// set simd_level() allows for the level counts that have one.
void nearest_levels_widest(const float* c, std::size_t k, const float* y, std::size_t n,
                           std::uint16_t* out);

}  // namespace norvex::quantizer::levels
