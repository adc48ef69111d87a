/*
 * Tests for the first-pass scan kernels of the nibble layout, the byte layout and the multi-query
 * batch, plus the packers that build their blocks. They check that every available SIMD level
 * gives the same integer sums as the scalar reference. They check that packed blocks hold each
 * record's index or level and its sketch bit in the expected place. They also check that
 * approximate scores built from the sums stay within the query's bound of the exact ScanQuery
 * scores. The helpers run in this order: encode quantizes random unit vectors into records, pack
 * or pack_bytes turns them into blocks, a query's tables drive a kernel over those blocks, and run
 * collects the sums.
 */
#include "quantizer/scan/first_pass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/cpu.h"
#include "quantizer/scan/scan.h"
#include "storage/code_record.h"

namespace norvex::quantizer::scan {
namespace {

// 64-byte aligned bytes, as the kernels require of blocks.
struct AlignedBytes {
  // Allocates through the aligned form of operator new[] and leaves the bytes uninitialised, so
  // each test fills every byte it relies on.
  explicit AlignedBytes(std::size_t size)
      : p(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t(64)))), size(size) {}
  // Memory from aligned operator new[] must be released with the same alignment argument, so the
  // destructor repeats align_val_t(64).
  ~AlignedBytes() { ::operator delete[](p, std::align_val_t(64)); }
  std::uint8_t* p;
  std::size_t size;
};

// Holds the two per-slot outputs of a kernel. The defaulted == compares both vectors element by
// element, so one EXPECT_EQ checks every slot of every block.
struct Sums {
  std::vector<std::uint32_t> mse, sign;
  bool operator==(const Sums&) const = default;
};

// Sizes both outputs at kBlockRecords sums for each of count blocks. It passes stride so the
// kernel steps from block to block by that distance rather than by the packed block size.
Sums run(FirstPassKernel kernel, const std::vector<std::uint8_t>& tables, std::size_t n,
         const AlignedBytes& blocks, std::size_t stride, std::size_t count) {
  Sums s{std::vector<std::uint32_t>(kBlockRecords * count),
         std::vector<std::uint32_t>(kBlockRecords * count)};
  kernel(tables.data(), n, blocks.p, stride, count, s.mse.data(), s.sign.data());
  return s;
}

// Random tables and blocks, and tables of 255 only (the largest sums a 16-bit run may hold),
// give the same integer sums at every level as the scalar reference.
TEST(FirstPassKernels, AgreeWithScalarAtEveryLevel) {
  // A fixed seed makes any failing case reproduce exactly.
  std::mt19937 rng(7);
  // The dimensions include values that are not multiples of 256, such as 2, 62, 258 and 1538, so
  // each kernel's tail path runs next to its full-width loop.
  for (const std::size_t n : {2, 62, 256, 258, 768, 1024, 1538}) {
    for (const std::size_t blocks_n : {1, 2, 3, 5}) {
      for (const bool saturated : {false, true}) {
        std::vector<std::uint8_t> tables(32 * n);
        for (auto& t : tables) t = saturated ? 255 : static_cast<std::uint8_t>(rng());
        // Blocks with 64 other bytes after their columns, as the engine's copy keeps them.
        const std::size_t stride = first_pass_block_bytes(n) + 64;
        AlignedBytes blocks(stride * blocks_n);
        for (std::size_t i = 0; i < blocks.size; ++i)
          blocks.p[i] = static_cast<std::uint8_t>(rng());
        const Sums want = run(first_pass_scalar, tables, n, blocks, stride, blocks_n);
        // With every table entry at 255, slot 0's sum is 255 per coordinate. For n = 1538 that is
        // 392190, which is past 65535, so a kernel that never widens its 16-bit partial sums would
        // disagree here.
        if (saturated) EXPECT_EQ(want.mse[0], 255u * n);
        // Each level the machine offers is checked against the same scalar result.
        // first_pass_kernel_for returns that level's kernel.
        for (const SimdLevel level : available_simd_levels()) {
          SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n) +
                       " blocks=" + std::to_string(blocks_n));
          EXPECT_EQ(run(first_pass_kernel_for(level), tables, n, blocks, stride, blocks_n), want);
        }
      }
    }
  }
}

// The byte layout's kernels: random tables and blocks, and the extreme entries (+-127 against
// bytes of 0x7f and 0xff: the largest pair sums vpmaddubsw must hold without saturating), give
// the same int32 sums at every level as the scalar reference, for dimensions with odd tails.
TEST(FirstPassBytesKernels, AgreeWithScalarAtEveryLevel) {
  std::mt19937 rng(11);
  for (const std::size_t n : {4, 8, 100, 260, 768, 1028}) {
    for (const std::size_t blocks_n : {1, 2, 3}) {
      for (const int extreme : {0, 127, -127}) {
        // Two table bytes per coordinate, each an int8 value stored in a uint8.
        std::vector<std::uint8_t> tables(2 * n);
        for (auto& t : tables) {
          // rng() % 255 - 127 lies in -127 .. 127, so -128 never appears, matching the extreme
          // cases.
          const int v = extreme != 0 ? extreme : static_cast<int>(rng() % 255) - 127;
          t = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
        }
        const std::size_t stride = first_pass_bytes_block_bytes(n) + 256;
        AlignedBytes blocks(stride * blocks_n);
        for (std::size_t i = 0; i < blocks.size; ++i)
          blocks.p[i] = extreme != 0 ? 0xff : static_cast<std::uint8_t>(rng());
        const Sums want = run(first_pass_bytes_scalar, tables, n, blocks, stride, blocks_n);
        if (extreme != 0) {
          // The sums are int32 values returned through uint32 outputs, hence the casts. Each
          // coordinate adds 127·extreme to the mse sum and 128·extreme to the sign sum, so for n =
          // 4 and extreme = -127 the expected values are -64516 and -65024.
          EXPECT_EQ(static_cast<std::int32_t>(want.mse[0]), 127 * extreme * std::int32_t(n));
          EXPECT_EQ(static_cast<std::int32_t>(want.sign[0]), 128 * extreme * std::int32_t(n));
        }
        for (const SimdLevel level : available_simd_levels()) {
          SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n) +
                       " blocks=" + std::to_string(blocks_n));
          EXPECT_EQ(run(first_pass_bytes_kernel_for(level), tables, n, blocks, stride, blocks_n),
                    want);
        }
      }
    }
  }
}

// The batch pass of several queries over one block: any number of queries (the kernels take
// four at a time), random and all-255 tables, the same sums at every level as the
// scalar reference; and its sketch nibble holds the bits the reference says.
TEST(FirstPassKernels, BatchOfManyQueriesAgreesWithScalarAtEveryLevel) {
  std::mt19937 rng(9);
  for (const std::size_t n : {4, 256, 260, 1024, 1540}) {
    // One block of random bytes serves every query count for this n, so only the tables change
    // between batches.
    AlignedBytes block(first_pass_block_bytes(n));
    for (std::size_t i = 0; i < block.size; ++i) block.p[i] = static_cast<std::uint8_t>(rng());
    for (const std::size_t queries : {1, 2, 3, 4, 5, 7, 9}) {
      for (const bool saturated : {false, true}) {
        // Each query's table has kBatchPairBytes for each group of four coordinates, so n = 1540
        // gives 385 groups.
        std::vector<std::vector<std::uint8_t>> tables(
            queries, std::vector<std::uint8_t>(kBatchPairBytes * (n / 4)));
        std::vector<const std::uint8_t*> ptrs;
        for (auto& t : tables) {
          for (auto& e : t) e = saturated ? 255 : static_cast<std::uint8_t>(rng());
          ptrs.push_back(t.data());
        }
        // The outputs hold kBlockRecords sums per query, one query after another, for the single
        // block.
        Sums want{std::vector<std::uint32_t>(kBlockRecords * queries),
                  std::vector<std::uint32_t>(kBlockRecords * queries)};
        first_pass_batch_scalar(ptrs.data(), queries, n, block.p, want.mse.data(),
                                want.sign.data());
        if (saturated) {
          // With all-255 tables the mse sum is 255 per coordinate and the sign sum is 255 per
          // four-coordinate group, so n = 260 gives 66300 and 16575.
          EXPECT_EQ(want.mse[0], 255u * n);
          EXPECT_EQ(want.sign[0], 255u * (n / 4));
        }
        for (const SimdLevel level : available_simd_levels()) {
          SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n) +
                       " queries=" + std::to_string(queries));
          Sums got{std::vector<std::uint32_t>(kBlockRecords * queries),
                   std::vector<std::uint32_t>(kBlockRecords * queries)};
          // Query counts 5, 7 and 9 are not multiples of four, so the kernels' handling of a final
          // partial group of queries is compared with the reference too.
          first_pass_batch_kernel_for(level)(ptrs.data(), queries, n, block.p, got.mse.data(),
                                             got.sign.data());
          EXPECT_EQ(got, want);
        }
      }
    }
  }
  // Bits 3 and 7 of the two column bytes, in the nibble's order: 4p, 4p + 2, 4p + 1, 4p + 3.
  EXPECT_EQ(batch_sign_nibble(0x08, 0x00), 1u);
  EXPECT_EQ(batch_sign_nibble(0x00, 0x08), 2u);
  EXPECT_EQ(batch_sign_nibble(0x80, 0x00), 4u);
  EXPECT_EQ(batch_sign_nibble(0x00, 0x80), 8u);
  // 0x77 has bits 3 and 7 clear, so setting every other bit of both bytes still yields an empty
  // nibble.
  EXPECT_EQ(batch_sign_nibble(0x77, 0x77), 0u);
}

// Keeps the packed records and the Code each one came from, so tests can compare packed blocks
// against the quantizer's own indices and sketch bits. record(i) steps by layout.size() bytes.
struct Records {
  storage::CodeRecordLayout layout;
  std::vector<std::uint8_t> bytes;
  std::vector<Code> codes;
  const std::uint8_t* record(std::size_t i) const { return bytes.data() + i * layout.size(); }
};

// Draws Gaussian vectors and scales them to unit length, accumulating the squared norm in double.
// Each is quantized and written as record i with its packed mse indices, sketch bits, gamma and
// 1.0f. Unit length keeps exact scores on the scale of the query's norm, which the bound tests
// use.
Records encode(const ProdQuantizer& pq, std::size_t count, std::mt19937& rng) {
  Records r;
  // The record layout is sized from the quantizer's packed index bytes and sketch bytes.
  r.layout = {pq.packed_mse_bytes(), pq.qjl_bytes()};
  r.bytes.assign(count * r.layout.size(), 0);
  std::normal_distribution<float> gauss;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<float> x(pq.d);
    double sq = 0;
    for (float& v : x) {
      v = gauss(rng);
      sq += double(v) * v;
    }
    for (float& v : x) v = static_cast<float>(v / std::sqrt(sq));
    Code code = pq.quantize(x);
    r.layout.write(r.bytes.data() + i * r.layout.size(), pq.pack_mse_indices(code.mse_indices),
                   code.qjl_bits, static_cast<float>(code.gamma), 1.0f);
    r.codes.push_back(std::move(code));
  }
  return r;
}

// Packed blocks of every record (the last block padded with empty records).
AlignedBytes pack(const Records& r, std::size_t n, std::size_t w = 3) {
  const std::size_t count = r.codes.size();
  const std::size_t blocks_n = (count + kBlockRecords - 1) / kBlockRecords;
  AlignedBytes blocks(first_pass_block_bytes(n) * blocks_n);
  for (std::size_t b = 0; b < blocks_n; ++b) {
    const std::uint8_t* recs[kBlockRecords];
    for (std::size_t i = 0; i < kBlockRecords; ++i) {
      const std::size_t s = b * kBlockRecords + i;
      recs[i] = s < count ? r.record(s) : nullptr;
    }
    std::uint8_t* block = blocks.p + b * first_pass_block_bytes(n);
    // The default width 3 goes through the overload without a width argument. Any other width is
    // passed explicitly.
    if (w == 3) {
      pack_first_pass_block(n, r.layout.mse_bytes, recs, block);
    } else {
      pack_first_pass_block(n, w, r.layout.mse_bytes, recs, block);
    }
  }
  return blocks;
}

// Coordinate i of record r in its block holds the index and sketch bit of that coordinate.
TEST(FirstPassBlocks, HoldEachCoordinatesIndexAndSketchBit) {
  std::mt19937 rng(3);
  // Each pair is a bit count b and a dimension d. The packer is given b - 1, leaving one bit of
  // each nibble for the sketch.
  for (const auto& [b, d] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {4, 5}, {4, 100}, {4, 768}, {2, 6}, {2, 100}, {3, 10}, {3, 768}}) {
    const ProdQuantizer pq = ProdQuantizer::create(d, b, 11, false);
    const Records r = encode(pq, 40, rng);
    const AlignedBytes blocks = pack(r, pq.n, b - 1);
    for (std::size_t s = 0; s < r.codes.size(); ++s) {
      const std::uint8_t* block = blocks.p + (s / kBlockRecords) * first_pass_block_bytes(pq.n);
      for (std::size_t i = 0; i < pq.n; ++i) {
        // Coordinates pair up into 32-byte rows with one byte per slot. Even coordinates take the
        // low nibble and odd ones the high nibble, so coordinate 5 of slot 3 is the high nibble of
        // byte 67.
        const unsigned byte = block[32 * (i / 2) + s % kBlockRecords];
        const unsigned nibble = (byte >> (4 * (i % 2))) & 15u;
        // Sketch bits are read least significant first within each qjl byte.
        const unsigned bit = (r.codes[s].qjl_bits[i / 8] >> (i % 8)) & 1u;
        // The nibble is the index in its low bits with the sketch bit at bit 3.
        ASSERT_EQ(nibble, r.codes[s].mse_indices[i] | (bit << 3)) << "d=" << d << " i=" << i;
      }
    }
  }
}

// Packed blocks of the byte layout (the last block padded with empty records).
AlignedBytes pack_bytes(const Records& r, const ProdQuantizer& pq) {
  const std::size_t count = r.codes.size();
  const std::size_t blocks_n = (count + kBlockRecords - 1) / kBlockRecords;
  const std::size_t stride = first_pass_bytes_block_bytes(pq.n);
  AlignedBytes blocks(stride * blocks_n);
  const FirstPassLevels levels = first_pass_levels(pq);
  for (std::size_t b = 0; b < blocks_n; ++b) {
    const std::uint8_t* recs[kBlockRecords];
    for (std::size_t i = 0; i < kBlockRecords; ++i) {
      const std::size_t s = b * kBlockRecords + i;
      recs[i] = s < count ? r.record(s) : nullptr;
    }
    pack_first_pass_bytes_block(pq.n, pq.b - 1, r.layout.mse_bytes, levels.bytes.data(), recs,
                                blocks.p + b * stride);
  }
  return blocks;
}

// Coordinate i of record r in a block of the byte layout holds its level's byte and its sketch
// bit; the level bytes follow the codebook's order within 1 .. 127.
TEST(FirstPassBytesBlocks, HoldEachCoordinatesLevelAndSketchBit) {
  std::mt19937 rng(4);
  for (const std::uint64_t b : {5, 6, 7, 8, 9}) {
    for (const std::size_t d : {4, 100, 768}) {
      const ProdQuantizer pq = ProdQuantizer::create(d, b, 11, false);
      const FirstPassLevels levels = first_pass_levels(pq);
      // There is one level byte per index value, so b = 9 gives 256 levels.
      ASSERT_EQ(levels.bytes.size(), std::size_t{1} << (b - 1));
      for (std::size_t j = 0; j < levels.bytes.size(); ++j) {
        ASSERT_GE(levels.bytes[j], 1);
        ASSERT_LE(levels.bytes[j], 127);
        if (j > 0) {
          ASSERT_LE(levels.bytes[j - 1], levels.bytes[j]);
        }
      }
      const Records r = encode(pq, 40, rng);
      const AlignedBytes blocks = pack_bytes(r, pq);
      for (std::size_t s = 0; s < r.codes.size(); ++s) {
        const std::uint8_t* block =
            blocks.p + (s / kBlockRecords) * first_pass_bytes_block_bytes(pq.n);
        for (std::size_t i = 0; i < pq.n; ++i) {
          // Coordinates group by four into 128-byte rows, with four consecutive bytes per slot.
          // Coordinate 6 of slot 2 is byte 128 + 8 + 2 = 138.
          const unsigned byte = block[128 * (i / 4) + 4 * (s % kBlockRecords) + i % 4];
          const unsigned bit = (r.codes[s].qjl_bits[i / 8] >> (i % 8)) & 1u;
          // The level byte fills bits 0 .. 6, which is why levels stay within 1 .. 127, and the
          // sketch bit is bit 7.
          ASSERT_EQ(byte, levels.bytes[r.codes[s].mse_indices[i]] | (bit << 7))
              << "b=" << b << " d=" << d << " i=" << i;
        }
      }
    }
  }
}

// The byte layout's bound: every exact code score (at every level's kernels) lies within it of
// the approximate score, for b = 5 .. 9, plain and spiky queries, with and without sketches.
TEST(FirstPassBytesQuery, ExactScoreLiesWithinTheBound) {
  std::mt19937 rng(8);
  for (const std::uint64_t b : {5, 6, 7, 8, 9}) {
    for (const std::size_t d : {64, 300, 768}) {
      for (const bool fast_mode : {false, true}) {
        const ProdQuantizer pq = ProdQuantizer::create(d, b, 17, fast_mode);
        ASSERT_TRUE(first_pass_bytes_supports(pq));
        const Records r = encode(pq, 100, rng);
        const AlignedBytes blocks = pack_bytes(r, pq);
        const std::size_t stride = first_pass_bytes_block_bytes(pq.n);
        // Every block has the same stride, so dividing the buffer size by it recovers the block
        // count.
        const std::size_t blocks_n = blocks.size / stride;
        for (int trial = 0; trial < 3; ++trial) {
          std::normal_distribution<double> gauss;
          std::vector<double> query(d);
          for (double& v : query) v = gauss(rng);
          // Odd trials set one coordinate to 40, giving a spiky query whose large entry stretches
          // the tables' step.
          if (trial % 2 == 1) query[trial] = 40.0;
          const PreparedIpQueryLite prepared = pq.prepare_ip_query_lite(query);
          const FirstPassQuery fp =
              FirstPassQuery::build_bytes(pq, prepared.q_rot, prepared.q_proj, prepared.qjl_scale);
          ASSERT_TRUE(fp.bytes);
          Sums sums{std::vector<std::uint32_t>(kBlockRecords * blocks_n),
                    std::vector<std::uint32_t>(kBlockRecords * blocks_n)};
          // The sums come from the default level's kernel once per trial. Only the exact scores
          // are recomputed under each forced level.
          first_pass_bytes_kernel_for(simd_level())(fp.tables.data(), pq.n, blocks.p, stride,
                                                    blocks_n, sums.mse.data(), sums.sign.data());
          double qn = 0.0;
          for (double v : query) qn += v * v;
          for (const SimdLevel level : available_simd_levels()) {
            // ScanQuery is built while the level is forced, so the exact scores of each level's
            // kernels are the ones checked against the bound.
            const ScopedSimdLevel forced(level);
            const ScanQuery sq(pq, prepared, r.layout.scan_layout());
            std::vector<float> exact(r.codes.size());
            // Scores every record, starting at record 0, into exact.
            sq.score_range({r.bytes.data(), r.layout.size()}, 0, exact);
            double widest = 0.0;
            for (std::size_t s = 0; s < r.codes.size(); ++s) {
              const float gamma = r.layout.gamma(r.record(s));
              // Slot s of the sums is record s, because blocks hold records in order kBlockRecords
              // at a time.
              const double approx = fp.approximate(sums.mse[s], sums.sign[s], gamma);
              const double bound = fp.bound(gamma);
              ASSERT_LE(std::abs(exact[s] - approx), bound)
                  << "b=" << b << " d=" << d << " fast=" << fast_mode << " trial=" << trial
                  << " slot=" << s;
              widest = std::max(widest, bound);
            }
            if (trial % 2 == 0) {
              // Only plain queries must have a narrow bound, below a tenth of the query norm.
              // Spiky trials need only stay within their wider bound.
              EXPECT_LT(widest, 0.1 * std::sqrt(qn)) << "b=" << b << " d=" << d;
            }
          }
        }
      }
    }
  }
}

// The fast scan's float score lies within the bound of the approximate score, for plain and
// spiky queries (one large coordinate stretches the tables' step), with and without sketches.
TEST(FirstPassQuery, FastScanScoreLiesWithinTheBound) {
  std::mt19937 rng(5);
  for (const auto& [bits, d] : std::vector<std::pair<std::uint64_t, std::size_t>>{
           {4, 64}, {4, 300}, {4, 768}, {2, 64}, {2, 768}, {3, 300}, {3, 768}}) {
    for (const bool fast_mode : {false, true}) {
      const ProdQuantizer pq = ProdQuantizer::create(d, bits, 17, fast_mode);
      const Records r = encode(pq, 200, rng);
      const AlignedBytes blocks = pack(r, pq.n, bits - 1);
      for (int trial = 0; trial < 4; ++trial) {
        std::normal_distribution<double> gauss;
        std::vector<double> query(d);
        for (double& v : query) v = gauss(rng);
        if (trial % 2 == 1) query[trial] = 40.0;
        const PreparedIpQueryLite prepared = pq.prepare_ip_query_lite(query);
        const FirstPassQuery fp =
            FirstPassQuery::build(pq, prepared.q_rot, prepared.q_proj, prepared.qjl_scale);
        const std::size_t blocks_n = blocks.size / first_pass_block_bytes(pq.n);
        Sums sums{std::vector<std::uint32_t>(kBlockRecords * blocks_n),
                  std::vector<std::uint32_t>(kBlockRecords * blocks_n)};
        first_pass_kernel_for(simd_level())(fp.tables.data(), pq.n, blocks.p,
                                            first_pass_block_bytes(pq.n), blocks_n, sums.mse.data(),
                                            sums.sign.data());
        // The batch query exists only when first_pass_batch_supports accepts the quantizer.
        // Otherwise the batch checks below are skipped.
        std::optional<FirstPassQuery> batch;
        Sums batch_sums{std::vector<std::uint32_t>(kBlockRecords * blocks_n),
                        std::vector<std::uint32_t>(kBlockRecords * blocks_n)};
        if (first_pass_batch_supports(pq)) {
          batch =
              FirstPassQuery::build_batch(pq, prepared.q_rot, prepared.q_proj, prepared.qjl_scale);
          const std::uint8_t* tables = batch->tables.data();
          for (std::size_t b = 0; b < blocks_n; ++b) {
            // The batch kernel scores one block per call, here with one query. Its outputs are
            // offset by kBlockRecords per block so they line up with the single-query sums.
            first_pass_batch_kernel_for(simd_level())(&tables, 1, pq.n,
                                                      blocks.p + b * first_pass_block_bytes(pq.n),
                                                      batch_sums.mse.data() + kBlockRecords * b,
                                                      batch_sums.sign.data() + kBlockRecords * b);
          }
        }
        for (const SimdLevel level : available_simd_levels()) {
          const ScopedSimdLevel forced(level);
          const ScanQuery sq(pq, prepared, r.layout.scan_layout());
          std::vector<float> exact(r.codes.size());
          sq.score_range({r.bytes.data(), r.layout.size()}, 0, exact);
          double widest = 0.0;
          for (std::size_t s = 0; s < r.codes.size(); ++s) {
            const float gamma = r.layout.gamma(r.record(s));
            const double approx = fp.approximate(sums.mse[s], sums.sign[s], gamma);
            const double bound = fp.bound(gamma);
            ASSERT_LE(std::abs(exact[s] - approx), bound)
                << "b=" << bits << " d=" << d << " fast=" << fast_mode << " trial=" << trial
                << " slot=" << s;
            // The batch pass's approximation, with its own bound.
            if (batch) {
              ASSERT_LE(std::abs(exact[s] -
                                 batch->approximate(batch_sums.mse[s], batch_sums.sign[s], gamma)),
                        batch->bound(gamma))
                  << "batch d=" << d << " fast=" << fast_mode << " trial=" << trial
                  << " slot=" << s;
            }
            widest = std::max(widest, bound);
          }
          // The bound is useful: a small fraction of the query's norm (the scale of the scores
          // of unit vectors).
          double qn = 0.0;
          for (double v : query) qn += v * v;
          // The nibble layout's bound must stay under 0.05 of the query norm on plain trials, half
          // the margin allowed for the byte layout.
          if (trial % 2 == 0) EXPECT_LT(widest, 0.05 * std::sqrt(qn)) << "d=" << d;
        }
      }
    }
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
