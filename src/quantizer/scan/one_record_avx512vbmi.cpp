// The AVX-512 one-record kernel (see one_record.h) for CPUs with VBMI: one byte-granular
// multishift of the group's eight bytes puts bits W*l.. into byte 0 of lane l. Same results as
// the form without VBMI.
#include "quantizer/scan/one_record.h"

namespace norvex::quantizer::scan {
namespace {

struct MultishiftUnpack {
  template <int W>
  static __m512i indices(const std::uint8_t* packed) {
    // Control byte 4l' of qword j (lane l = 2j + l') is W*l; the other bytes are unused.
    const __m512i control = _mm512_set_epi64((15LL * W) << 32 | 14 * W, (13LL * W) << 32 | 12 * W,
                                             (11LL * W) << 32 | 10 * W, (9LL * W) << 32 | 8 * W,
                                             (7LL * W) << 32 | 6 * W, (5LL * W) << 32 | 4 * W,
                                             (3LL * W) << 32 | 2 * W, (1LL * W) << 32 | 0);
    std::uint64_t word;
    std::memcpy(&word, packed, 8);
    return _mm512_multishift_epi64_epi8(control, _mm512_set1_epi64(static_cast<long long>(word)));
  }
};

}  // namespace

OneKernel one_record_kernel_avx512vbmi(std::size_t w) {
  return one_record_kernel_for<MultishiftUnpack>(w);
}

}  // namespace norvex::quantizer::scan
