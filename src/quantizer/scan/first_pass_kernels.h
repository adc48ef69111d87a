// Internal to the first pass (see first_pass.h): the block geometry and the kernels'
// signatures, for the instruction-set files, which include nothing they do not use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvex {
enum class SimdLevel : std::uint8_t;  // common/cpu.h
}  // namespace norvex

namespace norvex::quantizer::scan {

inline constexpr std::size_t kBlockRecords = 32;
// Columns summed in 16-bit lanes before they are widened: 2 * 128 entries of at most 255.
inline constexpr std::size_t kRunColumns = 128;

// Bytes of one block's columns for padded dimension n (a block may carry more after them).
inline std::size_t first_pass_block_bytes(std::size_t n) { return 16 * n; }

// Sums the records of `block_count` blocks, block b at blocks + b * stride (32-byte aligned;
// stride >= first_pass_block_bytes(n), a multiple of 32), into mse_sums[32 * b + r] and
// sign_sums[32 * b + r].
using FirstPassKernel = void (*)(const std::uint8_t* tables, std::size_t n,
                                 const std::uint8_t* blocks, std::size_t stride,
                                 std::size_t block_count, std::uint32_t* mse_sums,
                                 std::uint32_t* sign_sums);

// The kernel for `level` (registry.cpp).
FirstPassKernel first_pass_kernel_for(SimdLevel level);

// The scalar reference and the instruction-set files' kernels.
void first_pass_scalar(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                       std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                       std::uint32_t* sign_sums);
void first_pass_avx2(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                     std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                     std::uint32_t* sign_sums);
void first_pass_avx512(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                       std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                       std::uint32_t* sign_sums);

}  // namespace norvex::quantizer::scan
