// AVX-512 form of the in-place FWHT (see fwht in hadamard.cpp): 16 floats a vector, the first
// four stages inside each vector. Compiled for AVX-512 (CMakeLists.txt).
#include <immintrin.h>

#include "linalg/fwht_kernels.h"
#include "linalg/fwht_stages.h"

namespace norvex::linalg::detail {
namespace {

using Floats = float __attribute__((vector_size(64)));

// One stage inside a vector: `partner` holds each lane's partner x[i ^ h]. Lanes with bit h
// clear take x[i] + x[i + h], the others x[i - h] - x[i] (= partner - self); `upper` marks them.
inline __m512 stage(__m512 v, __m512 partner, __mmask16 upper) {
  return _mm512_mask_blend_ps(upper, _mm512_add_ps(v, partner), _mm512_sub_ps(partner, v));
}

}  // namespace

void fwht_avx512(float* p, std::size_t n) {
  for (std::size_t i = 0; i < n; i += 16) {
    __m512 v = _mm512_loadu_ps(p + i);
    v = stage(v, _mm512_permute_ps(v, 0xB1), 0xAAAA);        // h = 1
    v = stage(v, _mm512_permute_ps(v, 0x4E), 0xCCCC);        // h = 2
    v = stage(v, _mm512_shuffle_f32x4(v, v, 0xB1), 0xF0F0);  // h = 4
    v = stage(v, _mm512_shuffle_f32x4(v, v, 0x4E), 0xFF00);  // h = 8
    _mm512_storeu_ps(p + i, v);
  }
  wide_stages<Floats>(p, n, 16);
}

}  // namespace norvex::linalg::detail
