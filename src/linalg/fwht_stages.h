// The FWHT stages whose butterflies pair whole vectors, written once over a register type.
// Included only by the instruction-set files (fwht_avx2.cpp, fwht_avx512.cpp): everything here
// has internal linkage, so that no copy compiled for one instruction set can be linked into
// code running on a CPU without it.
#pragma once

#include <cstddef>

namespace norvex::linalg::detail {
namespace {

// Stages of half-width h = first_h, 2 first_h, ... n / 2, on whole vectors of V::kLanes
// floats: every output is the same a + b or a - b as in fwht_scalar. V provides the register
// type Reg and load, store, add, sub.
template <typename V>
inline void wide_stages(float* p, std::size_t n, std::size_t first_h) {
  for (std::size_t h = first_h; h < n; h *= 2) {
    for (std::size_t i = 0; i < n; i += 2 * h) {
      float* lo = p + i;
      float* hi = p + i + h;
      for (std::size_t j = 0; j < h; j += V::kLanes) {
        const typename V::Reg a = V::load(lo + j), b = V::load(hi + j);
        V::store(lo + j, V::add(a, b));
        V::store(hi + j, V::sub(a, b));
      }
    }
  }
}

}  // namespace
}  // namespace norvex::linalg::detail
