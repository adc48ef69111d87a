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

// How far ahead of its reads a pass over the copy asks for its cache lines: the hardware's
// prefetcher alone leaves a single thread's pass well below the memory's bandwidth. A request
// past the copy's end is harmless (a prefetch never faults).
inline constexpr std::size_t kFirstPassPrefetchBytes = 8192;
inline void first_pass_prefetch(const std::uint8_t* p) {
  __builtin_prefetch(p + kFirstPassPrefetchBytes);
}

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

// The first pass of several queries over one block (a batch shares each block while it is in
// cache), with fewer look-ups: per pair of columns (coordinates 4p .. 4p + 3) the 4 scalar
// nibbles go through 16-entry tables as above, and the 4 sketch bits through one 16-entry
// table of their signed sums. The sketch nibble's bits 0, 1, 2, 3 are the sketch bits of
// coordinates 4p, 4p + 2, 4p + 1, 4p + 3 (bit 3 of each column byte, then bit 7).
// Query q's tables at tables[q]: 80 bytes per pair (scalar entries of the low and the high
// nibble of column 2p, the same of column 2p + 1, then the sketch entries). Record r's sums
// into mse_sums[32 * q + r] and sign_sums[32 * q + r]. n a multiple of 4; `block` 32-byte
// aligned.
inline constexpr std::size_t kBatchPairBytes = 80;
using FirstPassBatchKernel = void (*)(const std::uint8_t* const* tables, std::size_t queries,
                                      std::size_t n, const std::uint8_t* block,
                                      std::uint32_t* mse_sums, std::uint32_t* sign_sums);
FirstPassBatchKernel first_pass_batch_kernel_for(SimdLevel level);

// The sketch nibble of a record from its bytes in columns 2p and 2p + 1.
inline unsigned batch_sign_nibble(unsigned even_column, unsigned odd_column) {
  const unsigned z = ((even_column >> 3) & 0x11u) | ((odd_column >> 2) & 0x22u);
  return (z | (z >> 2)) & 0x0fu;
}

// The byte layout (b = 5 .. 9): one byte per coordinate, the coordinate's level as a 7-bit
// integer (see first_pass.h) in bits 0-6 and its sketch bit in bit 7. Block of kBlockRecords
// records: n / 4 columns of 128 bytes; bytes 4r .. 4r + 3 of column c hold record r's bytes of
// coordinates 4c .. 4c + 3. Query tables: n signed bytes of the scalar part's query, then n
// signed bytes of the sketch's. Record r's sums: mse = sum over i of (byte_i & 0x7f) * qm_i,
// sign = sum over i of (byte_i & 0x80) * qs_i, as int32 (two's complement in the uint32
// outputs). With |entries| <= 127 no 16-bit pair sum of vpmaddubsw saturates, so the sums are
// exact and every kernel agrees bit for bit. Same signature as FirstPassKernel; n a multiple
// of 4.
inline std::size_t first_pass_bytes_block_bytes(std::size_t n) { return 32 * n; }
FirstPassKernel first_pass_bytes_kernel_for(SimdLevel level);
void first_pass_bytes_scalar(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                             std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums);
void first_pass_bytes_avx2(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                           std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                           std::uint32_t* sign_sums);
void first_pass_bytes_avx512(const std::uint8_t* tables, std::size_t n, const std::uint8_t* blocks,
                             std::size_t stride, std::size_t block_count, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums);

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
void first_pass_batch_scalar(const std::uint8_t* const* tables, std::size_t queries, std::size_t n,
                             const std::uint8_t* block, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums);
void first_pass_batch_avx2(const std::uint8_t* const* tables, std::size_t queries, std::size_t n,
                           const std::uint8_t* block, std::uint32_t* mse_sums,
                           std::uint32_t* sign_sums);
void first_pass_batch_avx512(const std::uint8_t* const* tables, std::size_t queries, std::size_t n,
                             const std::uint8_t* block, std::uint32_t* mse_sums,
                             std::uint32_t* sign_sums);

}  // namespace norvex::quantizer::scan
