// The registry of the fast scan's kernels: the only place that maps a SimdLevel to kernels.
#include "common/cpu.h"
#include "quantizer/scan/first_pass.h"
#include "quantizer/scan/kernels.h"
#include "quantizer/scan/light.h"

namespace norvex::quantizer::scan {

// The VBMI level differs from plain AVX-512 only in its one-record kernel, which unpacks a group's
// indices with one byte-granular multishift. The tile kernel, the table fills and the wide kernel
// are the AVX-512 ones at both levels.
KernelSet kernels_for(SimdLevel level, std::size_t w) {
#if defined(NORVEX_X86_KERNELS)
  switch (level) {
    case SimdLevel::kAvx512Vbmi:
      return {tile_kernel_avx512(w), one_record_kernel_avx512vbmi(w), table_fills_avx512(),
              wide_kernel_avx512(w)};
    case SimdLevel::kAvx512:
      return {tile_kernel_avx512(w), one_record_kernel_avx512(w), table_fills_avx512(),
              wide_kernel_avx512(w)};
    case SimdLevel::kAvx2:
      return {tile_kernel_avx2(w), one_record_kernel_avx2(w), table_fills_avx2(),
              wide_kernel_avx2(w)};
    case SimdLevel::kScalar:
      break;
  }
#else
  (void)level;
  (void)w;
#endif
  // This is the scalar level, or a build without the x86 kernels. The empty tile kernel makes
  // ScanQuery::run score record by record with score_record_scalar, and the null one-record kernel
  // sends score_few to score_records. The wide kernel is left at its default, so ScanQuery::init
  // puts wide_records_scalar in its place when the query has wide tables.
  return {{}, nullptr, table_fills_scalar()};
}

// The two AVX-512 levels share one first-pass kernel because the multishift unpack matters only to
// the one-record kernel.
FirstPassKernel first_pass_kernel_for(SimdLevel level) {
#if defined(NORVEX_X86_KERNELS)
  switch (level) {
    case SimdLevel::kAvx512Vbmi:
    case SimdLevel::kAvx512:
      return first_pass_avx512;
    case SimdLevel::kAvx2:
      return first_pass_avx2;
    case SimdLevel::kScalar:
      break;
  }
#else
  (void)level;
#endif
  return first_pass_scalar;
}

FirstPassBatchKernel first_pass_batch_kernel_for(SimdLevel level) {
#if defined(NORVEX_X86_KERNELS)
  switch (level) {
    case SimdLevel::kAvx512Vbmi:
    case SimdLevel::kAvx512:
      return first_pass_batch_avx512;
    case SimdLevel::kAvx2:
      return first_pass_batch_avx2;
    case SimdLevel::kScalar:
      break;
  }
#else
  (void)level;
#endif
  return first_pass_batch_scalar;
}

}  // namespace norvex::quantizer::scan

namespace norvex::quantizer::scan {

// The byte form of the first pass follows the same mapping as first_pass_kernel_for, and falls
// back to scalar in the same cases.
FirstPassKernel first_pass_bytes_kernel_for(SimdLevel level) {
#if defined(NORVEX_X86_KERNELS)
  switch (level) {
    case SimdLevel::kAvx512Vbmi:
    case SimdLevel::kAvx512:
      return first_pass_bytes_avx512;
    case SimdLevel::kAvx2:
      return first_pass_bytes_avx2;
    case SimdLevel::kScalar:
      break;
  }
#else
  (void)level;
#endif
  return first_pass_bytes_scalar;
}

// The AVX2 forms serve the AVX-512 levels too: a wider register would change the order of
// the sums, and these loops are short.
LightKernels light_kernels_for(SimdLevel level) {
#if defined(NORVEX_X86_KERNELS)
  if (level != SimdLevel::kScalar) return light_kernels_avx2();
#else
  (void)level;
#endif
  return light_kernels_scalar();
}

}  // namespace norvex::quantizer::scan
