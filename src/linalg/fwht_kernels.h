// Internal to src/linalg/: the SIMD forms of the FWHT, bit-identical to fwht_scalar. Each is
// defined in the file of its instruction set (fwht_avx2.cpp, fwht_avx512.cpp) and called by
// fwht only when simd_level() (common/cpu.h) has that set.
#pragma once

#include <cstddef>

namespace norvex::linalg::detail {

// In-place FWHT of p[0..n), n a power of two. fwht_avx2 needs n >= 8 and SimdLevel::kAvx2;
// fwht_avx512 needs n >= 16 and SimdLevel::kAvx512.
void fwht_avx2(float* p, std::size_t n);
void fwht_avx512(float* p, std::size_t n);

}  // namespace norvex::linalg::detail
