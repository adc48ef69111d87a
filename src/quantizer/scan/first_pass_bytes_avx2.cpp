// The byte layout's first pass for AVX2 (see first_pass_bytes_ymm.h).
#include "quantizer/scan/first_pass_bytes_ymm.h"

namespace norvex::quantizer::scan {

void first_pass_bytes_avx2(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                           std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                           std::uint32_t* sign_sums) {
  // Blocks are independent: block b starts b * stride bytes in, spans n / 4 columns of 128 bytes,
  // and its 32 records' sums go to entries 32b .. 32b + 31.
  for (std::size_t b = 0; b < block_count; ++b) {
    first_pass_bytes_block_ymm(tables, n, blocks + b * stride, mse_sums + kBlockRecords * b,
                               sign_sums + kBlockRecords * b);
  }
}

}  // namespace norvex::quantizer::scan
