/*
 * Checks the fast scan of the product quantizer against the reference scorer and across SIMD
 * levels. encode_slots quantizes random unit vectors and packs them into a Slots buffer, keeping
 * each unpacked Code beside its record so `score_ip_encoded` can score the same data the kernels
 * read. score_at builds a ScanQuery while a SIMD level is forced and scores every record through
 * it. The tests require closeness to the reference within a bound from term_magnitude, identical
 * bits across levels, chunkings, orders, entry points and multi-query passes, and the one-record
 * kernels to agree with `scan::one_records_scalar`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "common/cpu.h"
#include "quantizer/scan/kernels.h"
#include "quantizer/scan/scan.h"
#include "quantizer/scan/tables.h"
#include "storage/code_record.h"

namespace norvex::quantizer {
namespace {

// Draws d standard-normal floats. Callers share one generator, so each call advances the stream
// and every test is reproducible from its seed alone.
std::vector<float> random_vector(std::size_t d, std::mt19937& rng) {
  std::normal_distribution<float> gauss;
  std::vector<float> x(d);
  for (float& v : x) v = gauss(rng);
  return x;
}

// Codes laid out as live codes slot records, in a buffer of exactly count * slot_size bytes
// (so that a read past the last record is an error under the address sanitizer).
struct Slots {
  // m is the packed MSE index byte count and q the sketch byte count. slot_size adds 9 more bytes
  // per record: gamma as f32, the norm as f32, and one trailing byte that encode_slots leaves
  // zero.
  std::size_t m = 0, q = 0, slot_size = 0;
  std::vector<std::uint8_t> bytes;
  // The unpacked Code of each record, in slot order, so tests can score record i with the
  // reference on exactly what the kernels read.
  std::vector<Code> codes;

  const std::uint8_t* record(std::size_t s) const { return bytes.data() + s * slot_size; }
  SlotRecords view() const { return {bytes.data(), slot_size}; }
  // ScanQuery reads fields through this layout, built from the same m and q, so it has to agree
  // with the offsets encode_slots writes.
  RecordLayout layout() const { return storage::CodeRecordLayout{m, q}.scan_layout(); }
  std::size_t count() const { return codes.size(); }
};

// Each record is [packed MSE indices: m][sketch bits: q][gamma f32][norm f32][zero byte]. The
// vector is scaled to unit length before quantizing, and its original norm is stored after gamma.
Slots encode_slots(const ProdQuantizer& pq, std::size_t count, std::mt19937& rng) {
  Slots s;
  s.m = pq.packed_mse_bytes();
  s.q = pq.qjl_bytes();
  // Example: m = 40 and q = 16 give a 65-byte slot, so record 3 starts at byte 195.
  s.slot_size = s.m + s.q + 9;
  s.bytes.assign(count * s.slot_size, 0);
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<float> x = random_vector(pq.d, rng);
    double sq = 0;
    for (float v : x) sq += double(v) * v;
    const float norm = static_cast<float>(std::sqrt(sq));
    for (float& v : x) v /= norm;
    Code code = pq.quantize(x);
    const Bytes packed = pq.pack_mse_indices(code.mse_indices);
    std::uint8_t* rec = s.bytes.data() + i * s.slot_size;
    std::memcpy(rec, packed.data(), s.m);
    std::memcpy(rec + s.m, code.qjl_bits.data(), s.q);
    const float gamma = static_cast<float>(code.gamma);
    std::memcpy(rec + s.m + s.q, &gamma, 4);
    std::memcpy(rec + s.m + s.q + 4, &norm, 4);
    // Rounding gamma to f32 in the Code too means the reference scores with the same gamma the
    // kernels read. Any remaining difference then comes only from summation order and precision.
    code.gamma = gamma;  // the slot keeps gamma as f32
    s.codes.push_back(std::move(code));
  }
  return s;
}

// Every record of `slots` scored by a query built at `level` (which picks its kernels).
template <typename Prepared>
std::vector<float> score_at(SimdLevel level, const ProdQuantizer& pq, const Prepared& prepared,
                            const Slots& slots) {
  // The forced level lasts only while `forced` lives. Both the construction of the query and
  // score_records happen inside that scope.
  const ScopedSimdLevel forced(level);
  const ScanQuery sq(pq, prepared, slots.layout());
  // Pointers in slot order, so out[i] is the score of record i and lines up with slots.codes[i].
  std::vector<const std::uint8_t*> recs(slots.count());
  for (std::size_t i = 0; i < recs.size(); ++i) recs[i] = slots.record(i);
  std::vector<float> out(recs.size());
  sq.score_records(recs, out);
  return out;
}

// A bound on the rounding of both sums: the sum of the absolute values of every term.
double term_magnitude(const ProdQuantizer& pq, const PreparedIpQuery& prepared, double gamma) {
  // Each of the n coordinates contributes its largest absolute table entry over the k centroids.
  // That entry stands in for whichever centroid a code selects, so the sum bounds the MSE part for
  // any record.
  const std::size_t k = prepared.n_centroids;
  double mse = 0, sketch = 0;
  for (std::size_t i = 0; i < pq.n; ++i) {
    float largest = 0;
    for (std::size_t j = 0; j < k; ++j)
      largest = std::max(largest, std::abs(prepared.lut[i * k + j]));
    mse += largest;
    // The sketch part is bounded by the sum of |q_proj| scaled by |qjl_scale * gamma| below.
    sketch += std::abs(prepared.q_proj[i]);
  }
  // The 1e-30 keeps the tolerance positive when every table entry and projection is zero, where
  // EXPECT_NEAR with a zero bound would demand exact equality.
  return mse + sketch * std::abs(double(prepared.qjl_scale) * gamma) + 1e-30;
}

// One bit width b with the padded dimensions tested at that width.
struct Width {
  std::uint64_t b;
  std::vector<std::uint64_t> dims;
};

// The parameter is the fast_mode flag passed to ProdQuantizer::create.
class FastScanAgreement : public ::testing::TestWithParam<bool> {};

// Every kernel matches score_ip_encoded within float rounding, and the kernels of every SIMD
// level give the same bits, for every bit width, padded dimensions from 1 to 1024 (non-powers of
// two among the dimensions) and a record count that leaves a short last tile.
TEST_P(FastScanAgreement, KernelsMatchReferenceAndEachOther) {
  const bool fast_mode = GetParam();
  const std::vector<Width> widths = {
      {2, {1, 3, 5, 40, 64, 100, 128, 256, 300, 768}},
      {3, {2, 7, 64, 100, 200, 256, 768}},
      {4, {1, 3, 8, 33, 64, 100, 128, 129, 256, 768, 1000}},
      {5, {4, 64, 100, 200, 300, 768}},
      {6, {16, 100, 300}},
      {7, {64, 257}},
      {8, {100}},
      {9, {64, 200}},
      {12, {64}},
      {17, {8}},
  };
  const std::vector<SimdLevel> levels = available_simd_levels();
  // One generator for all widths and dimensions: adding or removing a case changes the data of
  // every later one.
  std::mt19937 rng(7);
  for (const auto& width : widths) {
    for (std::uint64_t d : width.dims) {
      SCOPED_TRACE("b=" + std::to_string(width.b) + " d=" + std::to_string(d));
      const ProdQuantizer pq = ProdQuantizer::create(d, width.b, 11 + d, fast_mode);
      // 70 records per quantizer. The scan output has to cover all of them, including the records
      // of the short last tile.
      const Slots slots = encode_slots(pq, 70, rng);
      const std::vector<float> query = random_vector(d, rng);
      const PreparedIpQuery prepared =
          pq.prepare_ip_query(std::vector<double>(query.begin(), query.end()));
      // Built from the query without its n * k table: the same tables, so the same bits.
      const PreparedIpQueryLite lite =
          pq.prepare_ip_query_lite(std::vector<double>(query.begin(), query.end()));

      // The scalar level's scores are the bit reference for every other level and for the lite
      // query.
      const std::vector<float> scalar = score_at(SimdLevel::kScalar, pq, prepared, slots);
      for (std::size_t i = 0; i < slots.count(); ++i) {
        const Code& c = slots.codes[i];
        const double ref = pq.score_ip_encoded(prepared, c.mse_indices, c.qjl_bits, c.gamma);
        // The tolerance is 2e-6 of the total term magnitude, about 17 float epsilons (1.19e-7),
        // allowing for float accumulation against the double reference.
        EXPECT_NEAR(scalar[i], ref, 2e-6 * term_magnitude(pq, prepared, c.gamma)) << "record " << i;
      }
      for (const SimdLevel level : levels) {
        // Each level is scored twice, once from the full PreparedIpQuery and once from the lite
        // one. Both must reproduce the scalar bits.
        for (const bool from_lite : {false, true}) {
          const std::vector<float> got =
              from_lite ? score_at(level, pq, lite, slots) : score_at(level, pq, prepared, slots);
          for (std::size_t i = 0; i < got.size(); ++i) {
            // Bits are compared rather than values, so 0.0 against -0.0 counts as a mismatch.
            // ASSERT stops the test at the first differing record.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(scalar[i]))
                << simd_level_name(level) << (from_lite ? " from lite" : "") << " record " << i
                << ": " << got[i] << " vs " << scalar[i];
          }
        }
      }
    }
  }
}

// Runs the agreement test once with fast_mode false and once with true.
INSTANTIATE_TEST_SUITE_P(SketchAndFastMode, FastScanAgreement, ::testing::Bool());

// The scalar-quantizer part is the plain left-to-right sum: with a zero projection (no sketch
// contribution) scores are bit-identical to the reference.
TEST(FastScan, ScalarPartIsBitIdenticalToReference) {
  std::mt19937 rng(3);
  const ProdQuantizer pq = ProdQuantizer::create(768, 4, 5, false);
  const Slots slots = encode_slots(pq, 100, rng);
  const std::vector<float> query = random_vector(768, rng);
  PreparedIpQuery prepared = pq.prepare_ip_query(std::vector<double>(query.begin(), query.end()));
  // Zeroing the projection removes the sketch term. The reference is then called with no sketch
  // bits and gamma 0, and the float cast of its double result must match exactly.
  std::fill(prepared.q_proj.begin(), prepared.q_proj.end(), 0.0f);
  for (const SimdLevel level : available_simd_levels()) {
    const std::vector<float> got = score_at(level, pq, prepared, slots);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Code& c = slots.codes[i];
      // EXPECT_EQ compares float values, so here 0.0 and -0.0 count as equal, unlike the bit_cast
      // checks elsewhere.
      EXPECT_EQ(got[i], static_cast<float>(pq.score_ip_encoded(prepared, c.mse_indices, {}, 0.0)))
          << simd_level_name(level) << " record " << i;
    }
  }
}

// A record's score does not depend on which records it is scanned with, in which order, or
// through which entry point: slot lists, ranges and chunks give the same bits.
TEST(FastScan, ScoresDoNotDependOnChunkingOrOrder) {
  std::mt19937 rng(5);
  for (std::uint64_t d : {100, 768}) {
    const ProdQuantizer pq = ProdQuantizer::create(d, 4, 9, false);
    const Slots slots = encode_slots(pq, 300, rng);
    const std::vector<float> query = random_vector(d, rng);
    const ScanQuery sq(pq, pq.prepare_ip_query(std::vector<double>(query.begin(), query.end())),
                       slots.layout());

    std::vector<float> whole(slots.count());
    // One call over the whole range: start 0, with the output span fixing the count at 300.
    sq.score_range(slots.view(), 0, whole);

    std::vector<float> chunked(slots.count());
    // Chunks of 37 over 300 records: eight full chunks cover 296, and a last chunk of 4 starts at
    // 296.
    for (std::size_t start = 0; start < slots.count(); start += 37) {
      const std::size_t len = std::min<std::size_t>(37, slots.count() - start);
      // The output subspan starts at `start`, so chunked[i] stays aligned with record i whatever
      // the chunk.
      sq.score_range(slots.view(), start, std::span<float>(chunked).subspan(start, len));
    }
    std::vector<std::uint32_t> order(slots.count());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // A random permutation: listed[i] must hold the score of slot order[i], which is checked
    // against whole[order[i]].
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<float> listed(order.size());
    sq.score_slots(slots.view(), order, listed);

    for (std::size_t i = 0; i < slots.count(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(chunked[i]), std::bit_cast<std::uint32_t>(whole[i]));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(listed[i]),
                std::bit_cast<std::uint32_t>(whole[order[i]]));
    }
  }
}

// Several queries in one pass give each query's own scores, for ranges and slot lists, also
// with a short code (padded path) and a width without a tile kernel.
TEST(FastScan, SeveralQueriesInOnePassMatchOneAtATime) {
  std::mt19937 rng(8);
  // Three (dimension, bit width) cases. Each builds its own quantizer, 150 records and three
  // queries.
  for (const auto& [d, b] : {std::pair<std::uint64_t, std::uint64_t>{768, 4}, {100, 3}, {200, 7}}) {
    const ProdQuantizer pq = ProdQuantizer::create(d, b, 2, false);
    const Slots slots = encode_slots(pq, 150, rng);
    std::vector<ScanQuery> queries;
    for (int j = 0; j < 3; ++j) {
      const std::vector<float> query = random_vector(d, rng);
      queries.emplace_back(pq, pq.prepare_ip_query(std::vector<double>(query.begin(), query.end())),
                           slots.layout());
    }
    const std::vector<const ScanQuery*> ptrs = {&queries[0], &queries[1], &queries[2]};
    // The list holds slot 3 twice and both end slots 0 and 149. Each occurrence must get its own
    // score, in list order.
    std::vector<std::uint32_t> listed = {5, 149, 0, 77, 76, 3, 3};
    // The range covers slots 10 to 139, so it starts and ends inside the 150 records.
    const std::size_t first = 10, count = 130;
    // The multi-query outputs are query-major: query j's score for item i sits at j * count + i,
    // as the comparisons below read it.
    std::vector<float> range_all(3 * count), list_all(3 * listed.size());
    ScanQuery::score_range_multi(ptrs, slots.view(), first, count, range_all);
    ScanQuery::score_slots_multi(ptrs, slots.view(), listed, list_all);
    for (std::size_t j = 0; j < 3; ++j) {
      std::vector<float> range_one(count), list_one(listed.size());
      queries[j].score_range(slots.view(), first, range_one);
      queries[j].score_slots(slots.view(), listed, list_one);
      for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(range_all[j * count + i]),
                  std::bit_cast<std::uint32_t>(range_one[i]));
      }
      for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(list_all[j * listed.size() + i]),
                  std::bit_cast<std::uint32_t>(list_one[i]));
      }
    }
  }
}

// Has no assertion: it passes if both calls return with a null record base and empty outputs,
// scoring nothing.
TEST(FastScan, EmptyInputsScoreNothing) {
  const ProdQuantizer pq = ProdQuantizer::create(300, 4, 1, false);
  const storage::CodeRecordLayout layout{pq.packed_mse_bytes(), pq.qjl_bytes()};
  // The query content is irrelevant here: 300 copies of 0.5.
  const ScanQuery sq(pq, pq.prepare_ip_query(std::vector<double>(300, 0.5)), layout.scan_layout());
  std::vector<float> none;
  // The slot list is empty, and the range has a slot size of 1 with an output of length zero.
  sq.score_slots({nullptr, layout.size()}, {}, none);
  sq.score_range({nullptr, 1}, 0, none);
}

}  // namespace
}  // namespace norvex::quantizer

namespace norvex::quantizer {
namespace {

// For each fast flag, bit width 2 to 5 and dimension, the one-record kernels must agree bit for
// bit with their scalar reference. Both paths of score_few must also land within rounding of
// `score_ip_encoded`.
TEST(FastScanOneRecord, KernelsAgreeBitForBitAndWithTheReferenceWithinRounding) {
  for (const bool fast : {false, true}) {
    for (const std::uint64_t b : {2u, 3u, 4u, 5u}) {
      for (const std::uint64_t d : {16u, 100u, 300u, 1000u}) {
        const ProdQuantizer pq = ProdQuantizer::create(d, b, 9, fast);
        // A distinct seed per case, e.g. d = 100, b = 3 gives 703.
        std::mt19937 rng(static_cast<unsigned>(d * 7 + b));
        const Slots slots = encode_slots(pq, 41, rng);  // odd: pairs and a last single record
        const std::vector<float> qf = random_vector(d, rng);
        const PreparedIpQuery prepared =
            pq.prepare_ip_query(std::vector<double>(qf.begin(), qf.end()));
        std::vector<const std::uint8_t*> recs(slots.count());
        for (std::size_t i = 0; i < recs.size(); ++i) recs[i] = slots.record(i);
        // The scalar reference of the one-record kernels, on tables of the plain fills.
        const scan::QueryTables tables(pq, prepared.q_rot, prepared.q_proj, prepared.qjl_scale,
                                       slots.layout(), scan::table_fills_scalar());
        // These queries keep q_rot. The last test shows that clearing it takes the one-record
        // kernel away.
        ASSERT_TRUE(tables.has_one_record_tables());
        std::vector<float> reference(recs.size());
        scan::one_records_scalar(tables.tables(), recs.data(), recs.size(), reference.data());
        for (const SimdLevel level : available_simd_levels()) {
          const ScopedSimdLevel forced(level);
          const ScanQuery sq(pq, prepared, slots.layout());
          ASSERT_TRUE(sq.has_one_record_kernel());
          // This depends only on the quantizer. When it is false, the bitwise check is skipped and
          // only the tolerance checks below run.
          if (ScanQuery::few_records_simd(pq)) {  // the level's one-record kernel
            std::vector<float> simd(recs.size());
            sq.score_few(recs, simd);
            for (std::size_t i = 0; i < recs.size(); ++i) {
              ASSERT_EQ(std::bit_cast<std::uint32_t>(simd[i]),
                        std::bit_cast<std::uint32_t>(reference[i]))
                  << "b=" << b << " d=" << d << " " << simd_level_name(level) << " record " << i;
            }
          }
          // A few records take the one-record path, many the tiles: both near the reference.
          std::vector<const std::uint8_t*> many(ScanQuery::kFewBelow + 5);
          for (std::size_t i = 0; i < many.size(); ++i) many[i] = recs[i % recs.size()];
          for (const std::size_t count : {std::size_t{3}, recs.size(), many.size()}) {
            std::vector<float> out(count);
            sq.score_few(std::span(many).first(count), out);
            for (std::size_t i = 0; i < count; ++i) {
              // i % 41 maps a repeated pointer back to the Code it was built from.
              const Code& c = slots.codes[i % recs.size()];
              const double want = pq.score_ip_encoded(prepared, c.mse_indices, c.qjl_bits, c.gamma);
              // Looser than the 2e-6 of the agreement test, since the one-record path is checked
              // only against the reference, not for bits.
              const double tol = 1e-5 * term_magnitude(pq, prepared, c.gamma);
              ASSERT_NEAR(reference[i % recs.size()], want, tol)
                  << "b=" << b << " d=" << d << " record " << i;
              ASSERT_NEAR(out[i], want, tol)
                  << "b=" << b << " d=" << d << " count " << count << " " << simd_level_name(level);
            }
          }
        }
      }
    }
  }
}

// Without q_rot the query has no one-record kernel. score_few must then give the same scores as
// the tile path of score_records.
TEST(FastScanOneRecord, QueriesWithoutTheRotatedQueryUseTheTiles) {
  const ProdQuantizer pq = ProdQuantizer::create(64, 4, 9, false);
  std::mt19937 rng(4);
  const Slots slots = encode_slots(pq, 5, rng);
  const std::vector<float> qf = random_vector(64, rng);
  PreparedIpQuery prepared = pq.prepare_ip_query(std::vector<double>(qf.begin(), qf.end()));
  prepared.q_rot.clear();
  const ScanQuery sq(pq, prepared, slots.layout());
  EXPECT_FALSE(sq.has_one_record_kernel());
  std::vector<const std::uint8_t*> recs(slots.count());
  for (std::size_t i = 0; i < recs.size(); ++i) recs[i] = slots.record(i);
  std::vector<float> few(recs.size()), tiles(recs.size());
  sq.score_few(recs, few);
  sq.score_records(recs, tiles);
  // Compares the vectors of floats by value, element by element.
  EXPECT_EQ(few, tiles);
}

}  // namespace
}  // namespace norvex::quantizer
