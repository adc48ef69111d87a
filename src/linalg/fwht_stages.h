// The FWHT stages whose butterflies pair whole vectors, written once over a register type.
// Included only by the instruction-set files (fwht_avx2.cpp, fwht_avx512.cpp): everything here
// has internal linkage, so that no copy compiled for one instruction set can be linked into
// code running on a CPU without it.
#pragma once

#include <cstddef>
#include <cstring>

namespace norvex::linalg::detail {
namespace {

template <typename V>
inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof(V));
  return v;
}

template <typename V>
inline void store(float* p, V v) {
  std::memcpy(p, &v, sizeof(V));
}

// The butterfly of every stage: (a, b) becomes (a + b, a - b).
template <typename V>
inline void butterfly(V& a, V& b) {
  const V sum = a + b, diff = a - b;
  a = sum;
  b = diff;
}

// The stages of half-width h, 2h, ..., (kWays / 2) h at once (kWays = 2, 4 or 8): each group of
// kWays vectors h floats apart goes through all of them in registers, so the array is read and
// written once per log2(kWays) stages instead of once per stage. Every element still meets the
// same additions and subtractions in the same order.
template <typename V, int kWays>
inline void stages_in_registers(float* p, std::size_t n, std::size_t h) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  for (std::size_t i = 0; i < n; i += kWays * h) {
    for (std::size_t j = 0; j < h; j += kLanes) {
      float* base = p + i + j;
      V v[kWays];
      for (int k = 0; k < kWays; ++k) v[k] = load<V>(base + k * h);
      for (int span = 1; span < kWays; span *= 2) {
        for (int k = 0; k < kWays; ++k) {
          if ((k & span) == 0) butterfly(v[k], v[k + span]);
        }
      }
      for (int k = 0; k < kWays; ++k) store(base + k * h, v[k]);
    }
  }
}

// Stages of half-width h = first_h, 2 first_h, ... n / 2, on whole vectors V (a GCC vector of
// floats, as wide as the including file's registers; first_h a multiple of its lanes): every
// output is the same a + b or a - b as in fwht_scalar.
template <typename V>
inline void wide_stages(float* p, std::size_t n, std::size_t first_h) {
  std::size_t h = first_h;
  while (h < n) {
    if (8 * h <= n) {
      stages_in_registers<V, 8>(p, n, h);
      h *= 8;
    } else if (4 * h <= n) {
      stages_in_registers<V, 4>(p, n, h);
      h *= 4;
    } else {
      stages_in_registers<V, 2>(p, n, h);
      h *= 2;
    }
  }
}

}  // namespace
}  // namespace norvex::linalg::detail
