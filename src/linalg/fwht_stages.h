// The FWHT stages whose butterflies pair whole vectors, written once over a register type.
// Included only by the instruction-set files (fwht_avx2.cpp, fwht_avx512.cpp): everything here
// has internal linkage, so that no copy compiled for one instruction set can be linked into
// code running on a CPU without it.
#pragma once

#include <cstddef>
#include <cstring>

namespace norvex::linalg::detail {
namespace {

// Stages of half-width h = first_h, 2 first_h, ... n / 2, on whole vectors V (a GCC vector of
// floats, as wide as the including file's registers): every output is the same a + b or
// a - b as in fwht_scalar.
template <typename V>
inline void wide_stages(float* p, std::size_t n, std::size_t first_h) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  for (std::size_t h = first_h; h < n; h *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * h) {
      float* lo = p + i;
      float* hi = p + i + h;
      for (std::size_t j = 0; j < h; j += kLanes) {
        V a, b;
        std::memcpy(&a, lo + j, sizeof(V));
        std::memcpy(&b, hi + j, sizeof(V));
        const V sum = a + b, diff = a - b;
        std::memcpy(lo + j, &sum, sizeof(V));
        std::memcpy(hi + j, &diff, sizeof(V));
      }
    }
  }
}

}  // namespace
}  // namespace norvex::linalg::detail
