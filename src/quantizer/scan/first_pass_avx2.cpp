// The first pass for AVX2: one block of 32 records per pass (see first_pass_ymm.h).
#include "quantizer/scan/first_pass_ymm.h"

namespace norvex::quantizer::scan {

void first_pass_avx2(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                     std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                     std::uint32_t* sign_sums) {
  for (std::size_t b = 0; b < block_count; ++b) {
    first_pass_block_ymm(tables, n, blocks + b * stride, mse_sums + kBlockRecords * b,
                         sign_sums + kBlockRecords * b);
  }
}

// Four queries at a time: their run sums spill from the 16 registers, but the kernel is bound
// by its shuffles and adds, and the nibbles of a pair of columns serve four queries.
void first_pass_batch_avx2(const std::uint8_t* const* tables, std::size_t queries, std::size_t n,
                           const std::uint8_t* block, std::uint32_t* mse_sums,
                           std::uint32_t* sign_sums) {
  first_pass_batch_ymm<4>(tables, queries, n, block, mse_sums, sign_sums);
}

}  // namespace norvex::quantizer::scan
