// The fast scan: scores many stored code records against one prepared query, straight from
// the records' bytes. A record holds the packed scalar indices at its start, the sign sketch
// and gamma (f32) where its RecordLayout says; the format that stores the records owns those
// offsets (storage::CodeRecordLayout::scan_layout() for live codes slots).
//
// A score equals ProdQuantizer::score_ip_encoded of the same code up to float rounding: the
// scalar-quantizer part is the same left-to-right 32-bit sum (bit-identical), the sketch part
// adds the signed projections four coordinates at a time (each nibble's sum taken from a
// table) instead of one at a time. Every tile kernel (scalar, AVX2, AVX-512) performs exactly
// these operations per record, so a record's score has the same bits whichever kernel, thread
// or chunk of a scan computes it.
//
// A ScanQuery picks its kernels when constructed, for simd_level() (common/cpu.h) at that
// moment; tests and benchmarks choose kernels by lowering the level before they construct it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quantizer/prod.h"

namespace norvex::quantizer {

// Where the scan finds the fields of a record, in bytes from its start. The packed scalar
// indices (packed_mse_bytes()) start the record; the sketch (qjl_bytes()) must follow them,
// and gamma the sketch, without overlap.
struct RecordLayout {
  std::size_t sign_offset = 0;   // the sign sketch
  std::size_t gamma_offset = 0;  // gamma, f32 little-endian
  std::size_t read_bytes = 0;    // [0, read_bytes) holds every field the scan reads
};

// Where the records are: record of slot s at base + s * slot_size, each a whole record of the
// query's RecordLayout (slot_size >= read_bytes), readable for the duration of a scan.
struct SlotRecords {
  const std::uint8_t* base = nullptr;
  std::size_t slot_size = 0;
};

// A query laid out for the scan: per-coordinate rows of the scalar-quantizer table and the
// sketch's nibble table (O(n * 16) floats, filled once, on the first scan that needs them), and
// the rotated query for the one-record kernels. Shareable by the threads of one scan.
class ScanQuery {
 public:
  // Faults when `layout` does not fit the quantizer's codes.
  ScanQuery(const ProdQuantizer& quantizer, const PreparedIpQuery& prepared, RecordLayout layout);
  // From a query without the n * k table (the same scores: the table is q_rot[i] * c[j]).
  ScanQuery(const ProdQuantizer& quantizer, const PreparedIpQueryLite& prepared,
            RecordLayout layout);
  // The same from the lite query's parts where they are kept elsewhere (q_rot and q_proj hold
  // at least n values each), without copying them into a PreparedIpQueryLite first.
  ScanQuery(const ProdQuantizer& quantizer, std::span<const float> q_rot,
            std::span<const float> q_proj, float qjl_scale, RecordLayout layout);
  ScanQuery(ScanQuery&&) noexcept;
  ScanQuery& operator=(ScanQuery&&) noexcept;
  ~ScanQuery();

  // Scores the records of the given slots into out[i] (out.size() == slots.size()).
  void score_slots(SlotRecords records, std::span<const std::uint32_t> slots,
                   std::span<float> out) const;
  // Scores slots first .. first + out.size() - 1.
  void score_range(SlotRecords records, std::size_t first, std::span<float> out) const;
  // Several queries in one pass over the records (each tile of records is read from memory
  // once), with the kernels of the first query: out[j * slots.size() + i] is the score of
  // slots[i] for queries[j], the same bits as scoring that query alone. The queries must be
  // built for one quantizer and one record layout.
  static void score_slots_multi(std::span<const ScanQuery* const> queries, SlotRecords records,
                                std::span<const std::uint32_t> slots, std::span<float> out);
  // The same for slots first .. first + count - 1: out[j * count + i].
  static void score_range_multi(std::span<const ScanQuery* const> queries, SlotRecords records,
                                std::size_t first, std::size_t count, std::span<float> out);

  // Scores records given by address (each the start of a record).
  void score_records(std::span<const std::uint8_t* const> records, std::span<float> out) const;

  // Scores a few records (the new neighbours of a graph node): below kFewBelow records one
  // record at a time with 32 partial sums where the query has a one-record kernel (a tile
  // kernel would mostly score its padding and first fill its tables); otherwise as
  // score_records. Each score agrees with score_ip_encoded up to float rounding (not bit for
  // bit with score_records: the sums run in another order). While scoring a record it
  // prefetches the one kFewAhead places later: a caller whose records are likely not cached
  // prefetches the first kFewAhead itself.
  static constexpr std::size_t kFewBelow = 64;
  static constexpr std::size_t kFewAhead = 2;
  void score_few(std::span<const std::uint8_t* const> records, std::span<float> out) const;
  // Whether the query has the one-record tables (w <= 4, n a multiple of 16, a prepared query
  // with its rotated query).
  bool has_one_record_kernel() const;
  // Whether score_few, at the current simd_level(), scores few records of this quantizer's
  // queries with a SIMD kernel that needs no tables (the set-up is then a copy of the rotated
  // query).
  static bool few_records_simd(const ProdQuantizer& quantizer);

 private:
  struct Impl;
  void init(const ProdQuantizer& quantizer, std::span<const float> q_rot,
            std::span<const float> q_proj, float qjl_scale, std::span<const float> lut,
            const RecordLayout& layout);
  static std::vector<const Impl*> impls_of(std::span<const ScanQuery* const> queries);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvex::quantizer
