// The approximate first pass of the exhaustive scan, for 4-bit codes (3-bit scalar indices and
// one sketch bit per coordinate): integer look-up tables over a block-transposed copy of the
// codes, and a bound on how far each approximate score can lie from the float score of the
// fast scan (ScanQuery), so that a caller can pass on only the records that may rank.
//
// Nibble of coordinate i of a record: its scalar index in bits 0-2, its sketch bit in bit 3.
// Block of kBlockRecords records: n / 2 columns of 32 bytes; byte r of column c holds record
// r's nibbles of coordinates 2c (low) and 2c + 1 (high). A block takes 16 * n bytes, the size
// of the records' packed indices and sketch, so the copy costs no more than the codes.
//
// Query tables: per coordinate 16 bytes of scalar-part entries then 16 of sign-part entries,
// both indexed by the nibble; entry = round((value - offset_i) / step), one step per part for
// all coordinates, so sums of entries are integers. A kernel sums, per record, the entries of
// its nibbles into two 32-bit sums (scalar part, sign part). The sums are exact integers, so
// the scalar, AVX2 and AVX-512 kernels agree bit for bit.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quantizer/prod.h"
#include "quantizer/scan/first_pass_kernels.h"

namespace norvex::quantizer::scan {

// Whether the nibble layout covers this quantizer's codes (b = 2, 3 or 4, n even). For b = 2
// and 3 (1- and 2-bit indices) the nibble holds the index in its low bits (bit 2, or bits 1
// and 2, clear) and the sketch bit in bit 3; the copy then takes more than the codes (n / 2 + 8
// bytes per slot against n / 4 + 9 and 3n / 8 + 9).
bool first_pass_supports(const ProdQuantizer& quantizer);
// Whether the batch pass does (also n a multiple of 4).
bool first_pass_batch_supports(const ProdQuantizer& quantizer);

// Writes one block from up to kBlockRecords records (packed indices at the start of each,
// sketch at `sign_offset`); records[r] null: record r's nibbles are 0.
void pack_first_pass_block(std::size_t n, std::size_t sign_offset,
                           const std::uint8_t* const* records, std::uint8_t* block);
// The same for indices of w = 1, 2 or 3 bits.
void pack_first_pass_block(std::size_t n, std::size_t w, std::size_t sign_offset,
                           const std::uint8_t* const* records, std::uint8_t* block);

// The byte layout (first_pass_kernels.h), for b = 5 .. 9 and n a multiple of 4. Level j of
// the codebook is stored as u_j = round(c_j / level_step) + 64 (1 .. 127), level_step =
// max |c| / 63. Its copy takes n bytes per record (plus gamma and norm): within the record's
// size for b >= 8 only; for b = 5 .. 7 it takes up to 1.6 times the codes.
bool first_pass_bytes_supports(const ProdQuantizer& quantizer);
struct FirstPassLevels {
  std::vector<std::uint8_t> bytes;  // u_j, 2^(b - 1) entries
  double step = 0.0;
};
FirstPassLevels first_pass_levels(const ProdQuantizer& quantizer);
// Writes one block of the byte layout (indices of w bits packed at the start of each record,
// sketch at `sign_offset`); records[r] null: record r's bytes are 0.
void pack_first_pass_bytes_block(std::size_t n, std::size_t w, std::size_t sign_offset,
                                 const std::uint8_t* level_bytes,
                                 const std::uint8_t* const* records, std::uint8_t* block);

// A query's integer tables and the map from integer sums back to a score.
struct FirstPassQuery {
  bool bytes = false;  // the byte layout's tables (build_bytes)
  std::size_t n = 0;
  std::vector<std::uint8_t> tables;  // 32 bytes per coordinate (see above)
  double mse_base = 0.0;             // scalar part ~ mse_base + mse_step * sum
  double mse_step = 0.0;
  double sign_base = 0.0;  // signed sketch sum ~ sign_base + sign_step * sum
  double sign_step = 0.0;
  float qjl_scale = 0.0f;
  // |float code score - approximate(...)| <= bound_fixed + |G| * bound_per_g with
  // G = qjl_scale * gamma (f32): the tables' rounding summed over coordinates (each
  // coordinate's largest error over its entries) plus the float sums' rounding.
  double bound_fixed = 0.0;
  double bound_per_g = 0.0;

  // From the rotated and projected query (n floats each) of a prepared query.
  static FirstPassQuery build(const ProdQuantizer& quantizer, std::span<const float> q_rot,
                              std::span<const float> q_proj, float qjl_scale);
  // The same for the batch pass (FirstPassBatchKernel, n a multiple of 4): `tables` in its
  // layout, the sketch fields for its entries of 4 coordinates; approximate and bound apply
  // unchanged to its sums.
  static FirstPassQuery build_batch(const ProdQuantizer& quantizer, std::span<const float> q_rot,
                                    std::span<const float> q_proj, float qjl_scale);

  // The same for the byte layout (first_pass_bytes_supports): `tables` as its kernels read
  // them; the sums are signed. Scalar part ~ mse_step * sum_i qm_i * (u_i - 64) with qm_i =
  // round(q_rot[i] / query step), sketch ~ sum_i +-qs_i * sketch step; the bound adds, per
  // coordinate, the largest error over the codebook's levels.
  static FirstPassQuery build_bytes(const ProdQuantizer& quantizer, std::span<const float> q_rot,
                                    std::span<const float> q_proj, float qjl_scale);

  // The approximate code score of a record from its two sums and gamma, as the fast scan
  // finishes it (a record with gamma 0 has no sketch part). The sums are read as int32 (the
  // nibble layout's are below 2^31).
  double approximate(std::uint32_t mse_sum, std::uint32_t sign_sum, float gamma) const {
    const double mse = mse_base + mse_step * static_cast<std::int32_t>(mse_sum);
    if (gamma == 0.0f) return mse;
    const float g = qjl_scale * gamma;
    return mse +
           static_cast<double>(g) * (sign_base + sign_step * static_cast<std::int32_t>(sign_sum));
  }
  // The bound for a record of this gamma (NaN or infinite for a non-finite gamma).
  double bound(float gamma) const {
    if (gamma == 0.0f) return bound_fixed;
    const float g = qjl_scale * gamma;
    return bound_fixed + std::abs(static_cast<double>(g)) * bound_per_g;
  }
};

// Whether exhaustive searches run the first pass (on by default). Process-wide; for tests and
// benchmarks that compare with the plain scan.
void set_first_pass_enabled(bool enabled);
bool first_pass_enabled();

}  // namespace norvex::quantizer::scan
