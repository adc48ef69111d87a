// The wide kernels for AVX2 (see wide_ymm.h).
#include "quantizer/scan/wide_ymm.h"

namespace norvex::quantizer::scan {

OneKernel wide_kernel_avx2(std::size_t w) { return wide_kernel_ymm(w); }

}  // namespace norvex::quantizer::scan
