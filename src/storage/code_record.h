// The record of one slot of live_codes.bin, the only place its offsets are written down.
//
//   D = padded dimension, b = quantizer bits:
//     [0, m)          packed scalar indices, m = ceil(D * (b - 1) / 8)
//     [m, m + q)      residual sign bits, q = ceil(D / 8)
//     [m + q, +4)     gamma, f32
//     [m + q + 4, +4) norm, f32
//     [m + q + 8]     deleted flag: 0 live, 1 deleted
//
// Little-endian, no padding. Callers hand in records of size() bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "quantizer/scan/scan.h"

namespace norvex::storage {

struct CodeRecordLayout {
  std::size_t mse_bytes = 0;   // m
  std::size_t sign_bytes = 0;  // q

  std::size_t gamma_offset() const { return mse_bytes + sign_bytes; }
  std::size_t norm_offset() const { return gamma_offset() + 4; }
  std::size_t deleted_offset() const { return gamma_offset() + 8; }
  std::size_t size() const { return gamma_offset() + 9; }
  // The fields the fast scan reads (quantizer/scan/scan.h): the sketch and gamma.
  quantizer::RecordLayout scan_layout() const {
    return {.sign_offset = mse_bytes, .gamma_offset = gamma_offset(), .read_bytes = norm_offset()};
  }

  ByteView mse(const std::uint8_t* rec) const { return {rec, mse_bytes}; }
  ByteView signs(const std::uint8_t* rec) const { return {rec + mse_bytes, sign_bytes}; }
  float gamma(const std::uint8_t* rec) const { return load_le<float>(rec + gamma_offset()); }
  float norm(const std::uint8_t* rec) const { return load_le<float>(rec + norm_offset()); }
  bool is_deleted(const std::uint8_t* rec) const { return rec[deleted_offset()] != 0; }

  // Writes a live record; `mse` and `signs` hold mse_bytes and sign_bytes.
  void write(std::uint8_t* rec, ByteView mse, ByteView signs, float gamma, float norm) const;
  void mark_deleted(std::uint8_t* rec) const { rec[deleted_offset()] = 1; }

  // The layout for dimension d (padded to D) and b bits. Throws Error when its sizes overflow.
  static CodeRecordLayout for_dimension(std::uint64_t d, std::uint64_t b);
};

// The size of a live_codes.bin record: for_dimension(d, b).size().
std::uint64_t code_slot_size(std::uint64_t d, std::uint64_t b);

}  // namespace norvex::storage
