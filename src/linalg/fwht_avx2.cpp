// AVX2 form of the in-place FWHT (see fwht in hadamard.cpp): 8 floats a vector, the first
// three stages inside each vector. Compiled for AVX2 only (CMakeLists.txt).
#include <immintrin.h>

#include "linalg/fwht_kernels.h"
#include "linalg/fwht_stages.h"

namespace norvex::linalg::detail {
namespace {

using Floats = float __attribute__((vector_size(32)));

// One stage inside a vector: `partner` holds each lane's partner x[i ^ h]. Lanes with bit h
// clear take x[i] + x[i + h], the others x[i - h] - x[i] (= partner - self); kUpper marks them.
template <int kUpper>
inline __m256 stage(__m256 v, __m256 partner) {
  return _mm256_blend_ps(_mm256_add_ps(v, partner), _mm256_sub_ps(partner, v), kUpper);
}

}  // namespace

void fwht_avx2(float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 8) {
    __m256 v = _mm256_loadu_ps(p + i);
    v = stage<0xAA>(v, _mm256_permute_ps(v, 0xB1));          // h = 1
    v = stage<0xCC>(v, _mm256_permute_ps(v, 0x4E));          // h = 2
    v = stage<0xF0>(v, _mm256_permute2f128_ps(v, v, 0x01));  // h = 4
    _mm256_storeu_ps(p + i, v);
  }
  wide_stages<Floats>(p, n, 8);
}

}  // namespace norvex::linalg::detail
