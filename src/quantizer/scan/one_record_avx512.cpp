// The AVX-512 one-record kernel (see one_record.h), for CPUs without VBMI: a group's indices
// unpacked by shifts of two broadcast words.
#include "quantizer/scan/one_record.h"

namespace norvex::quantizer::scan {
namespace {

struct ShiftUnpack {
  // Lane l takes index l: the low eight from the group's first W bytes, the high eight from
  // the next W bytes.
  template <int W>
  static __m512i indices(const std::uint8_t* packed) {
    const __m512i shifts = _mm512_setr_epi32(0, W, 2 * W, 3 * W, 4 * W, 5 * W, 6 * W, 7 * W, 0, W,
                                             2 * W, 3 * W, 4 * W, 5 * W, 6 * W, 7 * W);
    std::uint32_t lo, hi;
    std::memcpy(&lo, packed, 4);
    std::memcpy(&hi, packed + W, 4);
    const __m512i words =
        _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi32(static_cast<int>(lo))),
                           _mm256_set1_epi32(static_cast<int>(hi)), 1);
    return _mm512_srlv_epi32(words, shifts);
  }
};

}  // namespace

OneKernel one_record_kernel_avx512(std::size_t w) { return one_record_kernel_for<ShiftUnpack>(w); }

}  // namespace norvex::quantizer::scan
