/*
 * Tries the AVX-512 kernel, then the AVX2 kernel, when they are built in and the CPU has them. It
 * then tries the portable fixed-count kernel, and any other level count falls back to a
 * per-coordinate binary search.
 */
#include "quantizer/levels.h"

#include "common/cpu.h"

namespace norvex::quantizer::levels {

void nearest_levels_widest(const float* c, std::size_t k, const float* y, std::size_t n,
                           std::uint16_t* out) {
#if defined(NORVEX_X86_KERNELS)
  const SimdLevel level = simd_level();
  if (level >= SimdLevel::kAvx512 && nearest_levels_avx512(k, c, y, n, out)) return;
  if (level >= SimdLevel::kAvx2 && nearest_levels_avx2(k, c, y, n, out)) return;
#endif
  if (nearest_levels_fixed(k, c, y, n, out)) return;
  for (std::size_t i = 0; i < n; ++i) out[i] = nearest_level(c, k, y[i]);
}

}  // namespace norvex::quantizer::levels
