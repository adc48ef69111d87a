// The one-record kernel for AVX2 (see OneKernel in kernels.h), in the wide kernels' 256-bit
// loop (wide_ymm.h): a group's eight indices come from one broadcast word shifted per lane,
// and their levels from a permute of the level row (two permutes and a blend on index bit 3
// for w = 4) in place of the wide kernels' gather.
#include "quantizer/scan/levels_ymm.h"
#include "quantizer/scan/wide_ymm.h"

namespace norvex::quantizer::scan {
namespace {

template <int W>
struct PermuteLevels {
  __m256 low;   // levels16[0..8)
  __m256 high;  // levels16[8..16)
  __m256i shifts = permute_shifts<W>();
  explicit PermuteLevels(const float* levels16)
      : low(_mm256_loadu_ps(levels16)), high(_mm256_loadu_ps(levels16 + 8)) {}
  __m256 operator()(const std::uint8_t* rec, std::size_t g) const {
    return permute_levels<W>(rec, g, low, high, shifts);
  }
};

template <int W>
void one_records_ymm(const ScanTables& t, const std::uint8_t* const* records, std::size_t count,
                     float* out) {
  records_ymm(t, PermuteLevels<W>(t.levels16), records, count, out);
}

}  // namespace

OneKernel one_record_kernel_avx2(std::size_t w) {
  switch (w) {
    case 1:
      return &one_records_ymm<1>;
    case 2:
      return &one_records_ymm<2>;
    case 3:
      return &one_records_ymm<3>;
    case 4:
      return &one_records_ymm<4>;
    default:
      return nullptr;
  }
}

}  // namespace norvex::quantizer::scan
