// The one-record kernel for AVX2 (see OneKernel in kernels.h), in the wide kernels' 256-bit
// loop (wide_ymm.h): a group's eight indices come from one broadcast word shifted per lane,
// and their levels from a permute of the level row (two permutes and a blend on index bit 3
// for w = 4) in place of the wide kernels' gather.
#include "quantizer/scan/wide_ymm.h"

namespace norvex::quantizer::scan {
namespace {

template <int W>
struct PermuteLevels {
  __m256 low;   // levels16[0..8): every level for w <= 3 (the row repeats with period 2^w)
  __m256 high;  // levels16[8..16)
  __m256i shifts = _mm256_setr_epi32(0, W, 2 * W, 3 * W, 4 * W, 5 * W, 6 * W, 7 * W);
  explicit PermuteLevels(const float* levels16)
      : low(_mm256_loadu_ps(levels16)), high(_mm256_loadu_ps(levels16 + 8)) {}
  // Index l of group g sits at bit W*l of the W bytes at rec + W*g; the permute reads the low
  // three bits of a lane, so the bits above need no mask.
  __m256 operator()(const std::uint8_t* rec, std::size_t g) const {
    std::uint32_t word;
    std::memcpy(&word, rec + W * g, 4);
    const __m256i idx = _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(word)), shifts);
    const __m256 level = _mm256_permutevar8x32_ps(low, idx);
    if constexpr (W < 4) {
      return level;
    } else {
      const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(idx, 28));  // bit 3 as sign
      return _mm256_blendv_ps(level, _mm256_permutevar8x32_ps(high, idx), upper);
    }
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
