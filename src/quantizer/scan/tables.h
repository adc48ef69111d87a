// Internal to the fast scan: a query's tables as a query owns them (QueryTables; the kernels
// read them as ScanTables, see kernels.h). Included by quantizer/scan/ and its tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "quantizer/prod.h"
#include "quantizer/scan/kernels.h"
#include "quantizer/scan/scan.h"

namespace norvex::quantizer::scan {

// The tables of one query, owned. The rows (mse_rows, sign_rows) are filled once, by the first
// fill_rows or ensure_rows; the rest at construction.
class QueryTables {
 public:
  // `q_rot` may be short or empty (a prepared query without it): the one-record tables are
  // then left out. Faults when `layout` does not fit the quantizer's codes.
  QueryTables(const ProdQuantizer& quantizer, std::span<const float> q_rot,
              std::span<const float> q_proj, float qjl_scale, const RecordLayout& layout,
              const TableFills& fills);
  QueryTables(const QueryTables&) = delete;
  QueryTables& operator=(const QueryTables&) = delete;

  // The tables; mse_rows and sign_rows are null until the rows are filled.
  const ScanTables& tables() const { return tables_; }
  bool has_one_record_tables() const {
    return tables_.q_rot != nullptr && tables_.levels == nullptr;
  }
  // Whether every score goes through the wide kernels (see kernels.h); the rows are then not
  // needed.
  bool has_wide_tables() const { return tables_.levels != nullptr; }
  std::size_t read_bytes() const { return read_bytes_; }

  // Fills the rows unless filled: from q_rot where it is whole and w <= 4, else from `lut`
  // (n * k, the prepared query's table; empty: the products q_rot[i] * c[j], q_rot whole).
  void fill_rows(std::span<const float> lut) const;
  void ensure_rows() const { fill_rows({}); }

 private:
  struct AlignedFree {
    void operator()(float* p) const;
  };
  using AlignedFloats = std::unique_ptr<float[], AlignedFree>;
  static AlignedFloats aligned_floats(std::size_t count);

  std::size_t k_ = 0;
  std::size_t read_bytes_ = 0;
  TableFills fills_;
  // The one-record kernels load 64 bytes at a time from the query: 64-byte aligned, no load
  // splits a line. One plain allocation (an aligned one costs more than a small scan query's
  // whole set-up): levels16 at [0, 16), q_proj at [16, 16 + n), then q_rot where it is whole.
  std::unique_ptr<float[]> query_storage_;
  std::unique_ptr<float[]> levels_;  // the wide kernels' 2^w levels
  float* query_ = nullptr;           // within query_storage_, 64-byte aligned
  bool q_rot_whole_ = false;
  mutable AlignedFloats mse_rows_;   // n rows of kRowFloats (w <= 4) or of k floats
  mutable AlignedFloats sign_rows_;  // ceil(n / 4) rows of kRowFloats
  mutable std::once_flag rows_filled_;
  mutable ScanTables tables_;
};

}  // namespace norvex::quantizer::scan
