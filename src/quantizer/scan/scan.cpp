// The fast scan's entry points: a query's set-up with the kernels of the SimdLevel in force,
// and the walk over tiles of records.
#include "quantizer/scan/scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/cpu.h"
#include "common/error.h"
#include "quantizer/checks.h"
#include "quantizer/scan/kernels.h"
#include "quantizer/scan/tables.h"

namespace norvex::quantizer {
namespace {

using scan::ScanTables;
using scan::TileKernelInfo;

// Below this padded dimension a code is too short for the tile kernels' loads: the scalar
// kernel scores it.
constexpr std::size_t kMinTileN = 64;
// Below this the tile kernels' 32-byte loads could pass the end of a record: records are
// first copied into padded scratch rows.
constexpr std::size_t kUnpaddedTileN = 256;
constexpr std::size_t kMaxTile = 64;
static_assert(scan::kRecordsAhead == ScanQuery::kFewAhead);

}  // namespace

struct ScanQuery::Impl {
  // The tile and scalar kernels' rows: where the one-record kernel applies they are filled on
  // first use (a graph walk or a graph build's check of a few records never needs them);
  // otherwise at once.
  scan::QueryTables tables;
  scan::KernelSet kernels;
  scan::OneKernel one = nullptr;   // the one-record kernel; null: none fits
  scan::OneKernel wide = nullptr;  // the wide kernel: scores every record when set

  Impl(const ProdQuantizer& quantizer, std::span<const float> q_rot, std::span<const float> q_proj,
       float qjl_scale, const RecordLayout& layout, const scan::KernelSet& set)
      : tables(quantizer, q_rot, q_proj, qjl_scale, layout, set.fills), kernels(set) {}

  // Scores `count` records, record i at address_of(i), against every query of `qs` (one
  // layout), with the kernels of the first: out[j * count + i] for query j. Each tile of
  // records is read from memory once for all queries.
  template <typename AddressOf>
  static void run(std::span<const Impl* const> qs, std::size_t count, AddressOf&& address_of,
                  float* out) {
    if (count == 0 || qs.empty()) return;
    if (qs[0]->wide != nullptr) {
      // Record by record, query by query: the wide kernels read each record's bytes once per
      // query (they are bound by their gathers, not by memory).
      constexpr std::size_t kChunk = 64;
      const std::uint8_t* ptrs[kChunk];
      for (std::size_t start = 0; start < count; start += kChunk) {
        const std::size_t len = std::min(kChunk, count - start);
        for (std::size_t r = 0; r < len; ++r) ptrs[r] = address_of(start + r);
        for (std::size_t j = 0; j < qs.size(); ++j) {
          NVX_CHECK(qs[j]->wide != nullptr, "queries of one scan must share their kernels");
          qs[j]->wide(qs[j]->tables.tables(), ptrs, len, out + j * count + start);
        }
      }
      return;
    }
    const Impl& first = *qs[0];
    const ScanTables& layout = first.tables.tables();
    for (const Impl* q : qs) {
      q->tables.ensure_rows();
      const ScanTables& t = q->tables.tables();
      NVX_CHECK(t.n == layout.n && t.w == layout.w && t.sign_offset == layout.sign_offset &&
                    t.gamma_offset == layout.gamma_offset,
                "queries of one scan must share a quantizer and a record layout");
    }
    const TileKernelInfo tile = layout.n >= kMinTileN ? first.kernels.tile : TileKernelInfo{};
    if (tile.fn == nullptr) {
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* rec = address_of(i);
        for (std::size_t j = 0; j < qs.size(); ++j) {
          out[j * count + i] = scan::score_record_scalar(qs[j]->tables.tables(), rec);
        }
      }
      return;
    }
    NVX_CHECK(tile.tile <= kMaxTile, "tile larger than kMaxTile");
    const bool pad = layout.n < kUnpaddedTileN;
    // The kernels read up to 32 bytes past a field's end (see TileKernel).
    const std::size_t copy_bytes = first.tables.read_bytes();
    const std::size_t pad_stride = (copy_bytes + 32 + 63) / 64 * 64;
    // Reused across calls: the graph search scores a few records per call.
    thread_local std::vector<std::uint8_t> scratch;
    if (pad && scratch.size() < tile.tile * pad_stride) scratch.resize(tile.tile * pad_stride);
    const std::uint8_t* ptr_buf[2][kMaxTile];
    float partial[kMaxTile];
    // The records of the tile at `start`; a short last tile repeats its last record (those
    // scores are dropped).
    const auto fill = [&](std::size_t start, const std::uint8_t** ptrs) {
      const std::size_t live = std::min(tile.tile, count - start);
      for (std::size_t r = 0; r < tile.tile; ++r) {
        ptrs[r] = address_of(start + std::min(r, live - 1));
      }
    };
    const std::uint8_t** current = ptr_buf[0];
    const std::uint8_t** next = ptr_buf[1];
    fill(0, current);
    for (std::size_t start = 0; start < count; start += tile.tile) {
      const std::size_t live = std::min(tile.tile, count - start);
      const bool has_next = start + tile.tile < count;
      if (has_next) fill(start + tile.tile, next);
      if (pad) {
        for (std::size_t r = 0; r < tile.tile; ++r) {
          std::memcpy(scratch.data() + r * pad_stride, current[r], copy_bytes);
          current[r] = scratch.data() + r * pad_stride;
        }
      }
      for (std::size_t j = 0; j < qs.size(); ++j) {
        // The first query's pass prefetches the next tile (a tile's chunk-by-chunk reads
        // across its records are not a pattern the hardware prefetchers follow); the others
        // find the tile in cache.
        const std::uint8_t* const* ahead = has_next && j == 0 ? next : nullptr;
        float* dest = out + j * count + start;
        if (live == tile.tile) {
          tile.fn(qs[j]->tables.tables(), current, ahead, dest);
        } else {
          tile.fn(qs[j]->tables.tables(), current, ahead, partial);
          std::copy_n(partial, live, dest);
        }
      }
      std::swap(current, next);
    }
  }
};

std::vector<const ScanQuery::Impl*> ScanQuery::impls_of(std::span<const ScanQuery* const> queries) {
  std::vector<const Impl*> impls(queries.size());
  for (std::size_t j = 0; j < queries.size(); ++j) impls[j] = queries[j]->impl_.get();
  return impls;
}

ScanQuery::ScanQuery(const ProdQuantizer& quantizer, const PreparedIpQuery& prepared,
                     RecordLayout layout) {
  const std::size_t k = std::size_t{1} << (quantizer.b - 1);
  NVX_CHECK(prepared.n_centroids == k,
            checks::eq_failure("n_centroids == k", prepared.n_centroids, k));
  NVX_CHECK(prepared.lut.size() >= quantizer.n * k,
            checks::eq_failure("lut.len() == n * k", prepared.lut.size(), quantizer.n * k));
  init(quantizer, prepared.q_rot, prepared.q_proj, prepared.qjl_scale, prepared.lut, layout);
}

ScanQuery::ScanQuery(const ProdQuantizer& quantizer, const PreparedIpQueryLite& prepared,
                     RecordLayout layout) {
  NVX_CHECK(prepared.q_rot.size() >= quantizer.n,
            checks::out_of_bounds(prepared.q_rot.size(), quantizer.n - 1));
  init(quantizer, prepared.q_rot, prepared.q_proj, prepared.qjl_scale, {}, layout);
}

ScanQuery::ScanQuery(const ProdQuantizer& quantizer, std::span<const float> q_rot,
                     std::span<const float> q_proj, float qjl_scale, RecordLayout layout) {
  NVX_CHECK(q_rot.size() >= quantizer.n, checks::out_of_bounds(q_rot.size(), quantizer.n - 1));
  init(quantizer, q_rot, q_proj, qjl_scale, {}, layout);
}

void ScanQuery::init(const ProdQuantizer& quantizer, std::span<const float> q_rot,
                     std::span<const float> q_proj, float qjl_scale, std::span<const float> lut,
                     const RecordLayout& layout) {
  const std::size_t n = quantizer.n;
  const std::size_t w = quantizer.b - 1;
  const std::size_t k = std::size_t{1} << w;
  impl_ = std::make_unique<Impl>(quantizer, q_rot, q_proj, qjl_scale, layout,
                                 scan::kernels_for(simd_level(), w));
  Impl& s = *impl_;
  if (s.tables.has_one_record_tables()) s.one = s.kernels.one;
  if (s.one != nullptr) return;
  if (s.tables.has_wide_tables()) {
    s.wide = s.kernels.wide != nullptr ? s.kernels.wide : &scan::wide_records_scalar;
    return;
  }
  std::vector<float> products;  // w > 4 from a query without the table: the same products
  if (lut.empty() && w > 4) {
    const std::vector<float>& c = quantizer.mse_quantizer.centroids;
    products.resize(n * k);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < k; ++j) products[i * k + j] = q_rot[i] * c[j];
    }
    lut = products;
  }
  s.tables.fill_rows(lut);
}

ScanQuery::ScanQuery(ScanQuery&&) noexcept = default;
ScanQuery& ScanQuery::operator=(ScanQuery&&) noexcept = default;
ScanQuery::~ScanQuery() = default;

void ScanQuery::score_slots(SlotRecords records, std::span<const std::uint32_t> slots,
                            std::span<float> out) const {
  const ScanQuery* self = this;
  score_slots_multi({&self, 1}, records, slots, out);
}

void ScanQuery::score_range(SlotRecords records, std::size_t first, std::span<float> out) const {
  const ScanQuery* self = this;
  score_range_multi({&self, 1}, records, first, out.size(), out);
}

void ScanQuery::score_slots_multi(std::span<const ScanQuery* const> queries, SlotRecords records,
                                  std::span<const std::uint32_t> slots, std::span<float> out) {
  NVX_CHECK(out.size() == queries.size() * slots.size(),
            checks::eq_failure("out.len() == queries * slots", out.size(),
                               queries.size() * slots.size()));
  if (queries.empty()) return;
  Impl::run(
      impls_of(queries), slots.size(),
      [&](std::size_t i) { return records.base + std::size_t{slots[i]} * records.slot_size; },
      out.data());
}

void ScanQuery::score_range_multi(std::span<const ScanQuery* const> queries, SlotRecords records,
                                  std::size_t first, std::size_t count, std::span<float> out) {
  NVX_CHECK(out.size() == queries.size() * count,
            checks::eq_failure("out.len() == queries * count", out.size(), queries.size() * count));
  if (queries.empty()) return;
  const std::uint8_t* base = records.base + first * records.slot_size;
  Impl::run(
      impls_of(queries), count, [&](std::size_t i) { return base + i * records.slot_size; },
      out.data());
}

void ScanQuery::score_records(std::span<const std::uint8_t* const> records,
                              std::span<float> out) const {
  NVX_CHECK(out.size() == records.size(),
            checks::eq_failure("out.len() == records.len()", out.size(), records.size()));
  const Impl* self = impl_.get();
  Impl::run(
      {&self, 1}, records.size(), [&](std::size_t i) { return records[i]; }, out.data());
}

void ScanQuery::score_few(std::span<const std::uint8_t* const> records,
                          std::span<float> out) const {
  const Impl& s = *impl_;
  if (s.one == nullptr || records.size() >= kFewBelow) {
    score_records(records, out);
    return;
  }
  NVX_CHECK(out.size() == records.size(),
            checks::eq_failure("out.len() == records.len()", out.size(), records.size()));
  s.one(s.tables.tables(), records.data(), records.size(), out.data());
}

bool ScanQuery::has_one_record_kernel() const { return impl_->tables.has_one_record_tables(); }

bool ScanQuery::few_records_simd(const ProdQuantizer& quantizer) {
  const std::size_t w = quantizer.b - 1;
  return w <= 4 && quantizer.n % 16 == 0 && scan::kernels_for(simd_level(), w).one != nullptr;
}

}  // namespace norvex::quantizer
