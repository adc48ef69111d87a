/*
 * Chooses at run time between the F16C kernels and the scalar conversions, the scalar loop
 * finishing whatever the kernel leaves.
 */
#include "common/half_bulk.h"

#include "common/bytes.h"
#include "common/cpu.h"
#include "common/half.h"
#include "common/half_bulk_kernels.h"

namespace norvex {

void halves_to_doubles(const std::uint8_t* src, std::size_t count, double* out) {
  std::size_t i = 0;
#if defined(NORVEX_X86_KERNELS)
  // For count 19 the kernel converts 16 and returns 16; the loop below converts the last 3.
  if (simd_level() >= SimdLevel::kAvx2) i = detail::halves_to_doubles_avx2(src, count, out);
#endif
  for (; i < count; ++i) out[i] = half_to_float(load_le<std::uint16_t>(src + 2 * i));
}

void floats_to_halves(const float* src, std::size_t count, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(NORVEX_X86_KERNELS)
  if (simd_level() >= SimdLevel::kAvx2) i = detail::floats_to_halves_avx2(src, count, out);
#endif
  for (; i < count; ++i) store_le<std::uint16_t>(out + 2 * i, float_to_half(src[i]));
}

}  // namespace norvex
