/*
 * Tests ProdQuantizer, which encodes a vector as n scalar indices of b-1 bits each, one sketch bit
 * per padded position, and gamma, the norm of the residual that the scalar part leaves. The tests
 * cover creation limits on bit width and dimension, seeded determinism, and the LSB-first bit
 * packing of the indices. They also cover fast mode, which leaves the sketch empty, and scoring,
 * whose value is a scalar part read from a prepared query plus a sketch term scaled by gamma.
 * Further checks are that the table and lite scorers agree exactly, that encoding matches its
 * definition at every SIMD level, that batch calls match single calls, and that wrong lengths
 * raise Fault.
 */
#include "quantizer/prod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "common/error.h"
#include "linalg/hadamard.h"
#include "test_util.h"

namespace norvex::quantizer {
namespace {

using norvex::testing::random_unit;

// Packing reads only n and b: skip the codebook fit, which is slow for wide codebooks.
ProdQuantizer packing_layout(std::uint64_t d, std::uint64_t b) {
  // Only d, n and b are set and the nested quantizers stay default, so the result is fit only for
  // the packing calls.
  ProdQuantizer q;
  q.d = d;
  q.n = linalg::padded_dim(d);
  q.b = b;
  return q;
}

std::vector<double> widen(const std::vector<float>& x) { return {x.begin(), x.end()}; }

// create is given d=8 in every case, so only the bit width can cause the refusal.
TEST(ProdQuantizer, CreateRefusesBadBitWidthsBeforeAnyWork) {
  struct Case {
    std::uint64_t b;
    const char* message;
  };
  // b=18 would give 2^17 levels, more than a u16 index can address. 65 and ~0ull lie beyond any
  // shift of a 64-bit value and must still get the codebook message.
  const Case cases[] = {
      {0, "ProdQuantizer requires at least b=2"},
      {1, "ProdQuantizer requires at least b=2"},
      {18, "codebook too large for u16 indices; reduce bits"},
      {65, "codebook too large for u16 indices; reduce bits"},
      {~0ull, "codebook too large for u16 indices; reduce bits"},
  };
  for (const auto& c : cases) {
    for (bool fast : {false, true}) {
      try {
        ProdQuantizer::create(8, c.b, 42, fast);
        ADD_FAILURE() << "b=" << c.b << " accepted";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), c.message) << "b=" << c.b;
      }
    }
  }
}

TEST(ProdQuantizer, SeventeenBitsIsTheWidestCodebook) {
  // b=17 leaves 16 bits for the scalar part, so there are 65536 levels and the largest index,
  // 65535, still fits in a u16.
  const ProdQuantizer q = ProdQuantizer::create(2, 17, 42, false);
  EXPECT_EQ(q.mse_quantizer.centroids.size(), 65536u);
  EXPECT_EQ(q.invalid_reason(), "");
}

TEST(ProdQuantizer, CreateRefusesZeroAndAbsurdDimensions) {
  EXPECT_THROW(ProdQuantizer::create(0, 4, 42, false), Error);
  EXPECT_THROW(ProdQuantizer::create(std::uint64_t{1} << 40, 4, 42, false), Error);
}

// d=50 pads to 64 sign positions. b=4 gives a scalar part of 3 bits and 8 levels.
TEST(ProdQuantizer, SameSeedSameQuantizerAndIndependentProjection) {
  const ProdQuantizer a = ProdQuantizer::create(50, 4, 7, false);
  const ProdQuantizer b = ProdQuantizer::create(50, 4, 7, false);
  EXPECT_EQ(a.mse_quantizer.rotation_signs, b.mse_quantizer.rotation_signs);
  EXPECT_EQ(a.mse_quantizer.centroids, b.mse_quantizer.centroids);
  EXPECT_EQ(a.qjl_quantizer.projection_signs, b.qjl_quantizer.projection_signs);
  EXPECT_EQ(a.mse_quantizer.b, 3u);
  EXPECT_EQ(a.mse_quantizer.centroids.size(), 8u);
  // The projection signs are drawn from the seed XORed with a fixed constant, so they come out
  // different from the rotation signs.
  EXPECT_EQ(a.qjl_quantizer.projection_signs, linalg::random_sign_vector(64, 7 ^ 0xDEADBEEFull));
  EXPECT_NE(a.qjl_quantizer.projection_signs, a.mse_quantizer.rotation_signs);
}

// d=3 pads to n=4. Four 3-bit indices take 12 bits, which is 2 bytes, and four sketch bits take 1
// byte.
TEST(ProdQuantizer, CodeLayoutForDimThreeFourBits) {
  const ProdQuantizer q = ProdQuantizer::create(3, 4, 42, false);
  EXPECT_EQ(q.n, 4u);
  const Code code = q.quantize(std::vector<float>{0.6f, -0.8f, 0.0f});
  EXPECT_EQ(code.mse_indices.size(), 4u);
  EXPECT_EQ(code.qjl_bits.size(), 1u);
  EXPECT_EQ(q.pack_mse_indices(code.mse_indices).size(), 2u);
  EXPECT_EQ(q.packed_mse_bytes(), 2u);
  EXPECT_EQ(q.qjl_bytes(), 1u);
}

TEST(PackMseIndices, BitStreamLayout) {
  struct Case {
    std::uint64_t d, b;
    std::vector<std::uint16_t> indices;
    Bytes packed;
  };
  // Index i occupies bits i*w to i*w+w-1 of the stream, with w = b-1 and the low bit first. For
  // example, 1, 2 and 3 at w=3 fill byte 0 with bits 1,0,0, 0,1,0, 1,1, which is 0xD1. At w=8 the
  // bytes are just the indices, and at w=1 the indices 1,0,1,1 give 0x0D.
  const Case cases[] = {
      {8, 4, {1, 2, 3, 4, 5, 6, 7, 0}, {0xD1, 0x58, 0x1F}},
      {4, 10, {0x1FF, 0, 0x155, 0x0AA}, {0xFF, 0x01, 0x54, 0x55, 0x05}},
      {4, 9, {0xFF, 0x00, 0x80, 0x7F}, {0xFF, 0x00, 0x80, 0x7F}},
      {3, 2, {1, 0, 1, 1}, {0x0D}},
  };
  for (const auto& c : cases) {
    const ProdQuantizer q = packing_layout(c.d, c.b);
    EXPECT_EQ(q.pack_mse_indices(c.indices), c.packed) << "b=" << c.b;
    std::vector<std::uint16_t> out(q.n);
    q.unpack_mse_indices(c.packed, out);
    EXPECT_EQ(out, c.indices) << "b=" << c.b;
  }
}

TEST(PackMseIndices, RoundTripsEveryWidth) {
  std::mt19937 rng(17);
  for (std::uint64_t b = 2; b <= 17; ++b) {
    const std::uint64_t w = b - 1;
    for (std::uint64_t d : {1u, 3u, 5u, 13u, 100u, 1000u}) {
      const ProdQuantizer q = packing_layout(d, b);
      std::uniform_int_distribution<int> level(0, (1 << w) - 1);
      std::vector<std::uint16_t> indices(q.n);
      for (auto& v : indices) v = static_cast<std::uint16_t>(level(rng));
      const Bytes packed = q.pack_mse_indices(indices);
      // The packed size is the bit count rounded up to whole bytes, which at w=8 is one byte per
      // index.
      const std::size_t want_bytes = w == 8 ? q.n : (q.n * w + 7) / 8;
      ASSERT_EQ(packed.size(), want_bytes) << "b=" << b << " d=" << d;
      ASSERT_EQ(q.packed_mse_bytes(), want_bytes);
      const std::size_t used_bits = q.n * w;
      // The unused high bits of the last byte must be zero. For example, n=4 at w=3 uses 12 bits,
      // so the top 4 bits of byte 1 stay clear.
      if (used_bits % 8 != 0) {
        EXPECT_EQ(packed.back() >> (used_bits % 8), 0) << "trailing bits, b=" << b << " d=" << d;
      }
      // Filling with 0xFFFF makes any index that unpack fails to write show up as a mismatch.
      std::vector<std::uint16_t> out(q.n, 0xFFFF);
      q.unpack_mse_indices(packed, out);
      EXPECT_EQ(out, indices) << "b=" << b << " d=" << d;
    }
  }
}

TEST(PackMseIndices, ShortBuffersFault) {
  // d=8 at w=3 needs 3 packed bytes and 8 indices. Each call below is short by one byte or one
  // index.
  const ProdQuantizer q = packing_layout(8, 4);
  std::vector<std::uint16_t> out(8);
  EXPECT_THROW(q.unpack_mse_indices(Bytes(2, 0), out), Fault);
  std::vector<std::uint16_t> short_out(7);
  EXPECT_THROW(q.unpack_mse_indices(Bytes(3, 0), short_out), Fault);
  EXPECT_THROW(q.pack_mse_indices(std::vector<std::uint16_t>(7)), Fault);
}

TEST(ProdQuantizer, FastModeSkipsTheSketch) {
  const ProdQuantizer fast = ProdQuantizer::create(40, 4, 42, true);
  const ProdQuantizer full = ProdQuantizer::create(40, 4, 42, false);
  std::mt19937 rng(4);
  const std::vector<float> x = random_unit(40, rng);
  // d=40 pads to 64 positions, so fast mode yields 8 zero sketch bytes and a gamma of 0, with the
  // same scalar indices as the full mode.
  const Code code = fast.quantize(x);
  EXPECT_EQ(code.qjl_bits, Bytes(8, 0));
  EXPECT_EQ(code.gamma, 0.0);
  EXPECT_EQ(code.mse_indices, full.quantize(x).mse_indices);
  EXPECT_EQ(fast.dequantize(code.mse_indices, code.qjl_bits, 0.0),
            fast.mse_quantizer.dequantize(code.mse_indices));

  // The lite score of a zero-gamma code is its MSE part, whatever the sketch bytes hold.
  const auto lite = fast.prepare_ip_query_lite(widen(random_unit(40, rng)));
  // Empty sketch bytes mean no sketch term, which leaves only the scalar part.
  const double mse_only = fast.score_ip_encoded_lite(lite, code.mse_indices, {}, 0.0);
  const Bytes ones(8, 0xFF);
  EXPECT_EQ(fast.score_ip_encoded_lite(lite, code.mse_indices, ones, 0.0), mse_only);
  // With gamma 1, the all-ones bytes add a sketch term, which shows that the zero gamma is what
  // silences them.
  EXPECT_NE(fast.score_ip_encoded_lite(lite, code.mse_indices, ones, 1.0), mse_only);
}

TEST(ProdQuantizer, SelfScoreOfAUnitVectorIsCloseToOne) {
  struct Case {
    std::uint64_t d, b;
    double tolerance;
  };
  const Case cases[] = {
      {128, 2, 0.25}, {128, 4, 0.08}, {300, 4, 0.08}, {768, 5, 0.04}, {768, 8, 0.01}};
  std::mt19937 rng(21);
  for (const auto& c : cases) {
    const ProdQuantizer q = ProdQuantizer::create(c.d, c.b, 42, false);
    for (int t = 0; t < 10; ++t) {
      const std::vector<float> x = random_unit(c.d, rng);
      const Code code = q.quantize(x);
      const double score = q.score_ip_encoded(q.prepare_ip_query(widen(x)), code.mse_indices,
                                              code.qjl_bits, code.gamma);
      EXPECT_NEAR(score, 1.0, c.tolerance) << "d=" << c.d << " b=" << c.b;
    }
  }
}

// The sketch term must make the score an unbiased estimate of the inner product: averaged
// over many pairs, the error of the full score is near zero, while the scalar part alone
// underestimates the inner product of a pair of similar vectors.
TEST(ProdQuantizer, SketchTermRemovesTheBiasOfTheScalarPart) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const std::uint64_t d = 256;
  const ProdQuantizer q = ProdQuantizer::create(d, 2, 42, false);
  double err_full = 0.0, err_mse = 0.0, truth_sum = 0.0;
  const int pairs = 400;
  for (int t = 0; t < pairs; ++t) {
    const std::vector<float> x = random_unit(d, rng);
    std::vector<float> y = x;  // a neighbour of x: x plus noise, renormalised
    // Noise of 0.02 per coordinate keeps y close to x, so the true inner product stays above 0.9
    // on average.
    for (auto& v : y) v += 0.02f * noise(rng);
    double norm = 0.0;
    for (float v : y) norm += double(v) * v;
    for (auto& v : y) v = static_cast<float>(v / std::sqrt(norm));
    double truth = 0.0;
    for (std::size_t i = 0; i < d; ++i) truth += double(x[i]) * y[i];
    const Code code = q.quantize(x);
    const PreparedIpQuery prepared = q.prepare_ip_query(widen(y));
    err_full += q.score_ip_encoded(prepared, code.mse_indices, code.qjl_bits, code.gamma) - truth;
    // Passing no sketch bytes isolates the scalar part, whose error is measured against the same
    // truth.
    err_mse += q.score_ip_encoded(prepared, code.mse_indices, {}, code.gamma) - truth;
    truth_sum += truth;
  }
  EXPECT_LT(std::abs(err_full / pairs), 0.02);
  EXPECT_LT(err_mse / pairs, -0.1);  // the 1-bit scalar code alone keeps ~2/pi of the length
  EXPECT_GT(truth_sum / pairs, 0.9);
}

// d = n = 4, every sign +1, levels +-0.5: the query e0 rotates to q_rot = q_proj = 0.5 * ones,
// so the MSE part of indices {1, 1, 1, 1} is 1 and the sketch term is
// (sum of +-0.5) * (1.2533141 / sqrt(4)) * gamma.
TEST(ProdQuantizer, ScoresOfAHandComputedCode) {
  ProdQuantizer q;
  q.d = q.n = 4;
  q.b = 2;
  q.mse_quantizer.d = q.mse_quantizer.n = 4;
  q.mse_quantizer.b = 1;
  q.mse_quantizer.rotation_signs.assign(4, 1.0f);
  q.mse_quantizer.centroids = {-0.5f, 0.5f};
  q.qjl_quantizer.d = q.qjl_quantizer.n = 4;
  q.qjl_quantizer.projection_signs.assign(4, 1.0f);
  ASSERT_EQ(q.invalid_reason(), "");
  const std::vector<double> e0 = {1.0, 0.0, 0.0, 0.0};
  const PreparedIpQuery full = q.prepare_ip_query(e0);
  const PreparedIpQueryLite lite = q.prepare_ip_query_lite(e0);
  // The table holds n rows of one entry per level, each entry being q_rot[i] times the level: 0.5
  // * ±0.5 = ±0.25.
  EXPECT_EQ(full.lut,
            (std::vector<float>{-0.25f, 0.25f, -0.25f, 0.25f, -0.25f, 0.25f, -0.25f, 0.25f}));
  const float scale = 1.2533141f / 2.0f;
  struct Case {
    std::vector<std::uint16_t> indices;
    Bytes bits;
    double gamma;
    float want;
  };
  // Bit i set gives position i the sign +1 and clear gives -1. 0x0F gives +0.5 four times, which
  // is +2. 0x00 gives -2, and 0x03 cancels to 0. In the last case the scalar part is -0.25 + 3 *
  // 0.25 = 0.5 and the bits 0x07 give 0.5 * (3 - 1) = 1, which is then scaled by gamma 0.5.
  const Case cases[] = {
      {{1, 1, 1, 1}, {}, 1.0, 1.0f},
      {{1, 1, 1, 1}, {0x0F}, 1.0, 1.0f + 2.0f * scale},
      {{1, 1, 1, 1}, {0x00}, 1.0, 1.0f - 2.0f * scale},
      {{1, 1, 1, 1}, {0x03}, 1.0, 1.0f},
      {{0, 1, 1, 1}, {0x07}, 0.5, 0.5f + 1.0f * (scale * 0.5f)},
  };
  for (const auto& c : cases) {
    // Both scorers are compared exactly with a float value, so each must produce the same float
    // result.
    EXPECT_EQ(q.score_ip_encoded(full, c.indices, c.bits, c.gamma), double(c.want));
    EXPECT_EQ(q.score_ip_encoded_lite(lite, c.indices, c.bits, c.gamma), double(c.want));
  }
}

TEST(ProdQuantizer, LiteScoreEqualsTableScore) {
  std::mt19937 rng(9);
  for (std::uint64_t d : {1u, 5u, 100u}) {
    // b=3 gives 4 levels, so the table holds n * 4 entries.
    const ProdQuantizer q = ProdQuantizer::create(d, 3, 42, false);
    const std::vector<double> query = widen(random_unit(d, rng));
    const PreparedIpQuery full = q.prepare_ip_query(query);
    const PreparedIpQueryLite lite = q.prepare_ip_query_lite(query);
    EXPECT_EQ(lite.q_proj, full.q_proj);
    EXPECT_EQ(lite.qjl_scale, full.qjl_scale);
    EXPECT_EQ(full.n_centroids, 4u);
    EXPECT_EQ(full.lut.size(), q.n * 4);
    for (int t = 0; t < 5; ++t) {
      const Code code = q.quantize(random_unit(d, rng));
      // The lite scorer reads the levels directly rather than from a table, and must still match
      // the table score bit for bit.
      EXPECT_EQ(q.score_ip_encoded_lite(lite, code.mse_indices, code.qjl_bits, code.gamma),
                q.score_ip_encoded(full, code.mse_indices, code.qjl_bits, code.gamma))
          << d;
    }
  }
}

TEST(ProdQuantizer, QueryFromCodesComparesMseReconstructions) {
  constexpr std::size_t kDim = 128;
  const ProdQuantizer q = ProdQuantizer::create(kDim, 4, 42, false);
  std::mt19937 rng(12);
  const Code a = q.quantize(random_unit(kDim, rng));
  const Code b = q.quantize(random_unit(kDim, rng));
  const PreparedIpQueryLite from_a = q.prepare_ip_query_from_codes(a.mse_indices);
  // A query built from codes has an all-zero projected query, so the sketch term is zero and the
  // score is the dot product of the two scalar reconstructions.
  EXPECT_EQ(from_a.q_proj, std::vector<float>(kDim, 0.0f));
  const std::vector<double> ra = q.mse_quantizer.dequantize(a.mse_indices);
  const std::vector<double> rb = q.mse_quantizer.dequantize(b.mse_indices);
  double want = 0;
  for (std::size_t i = 0; i < kDim; ++i) want += ra[i] * rb[i];
  EXPECT_NEAR(q.score_ip_encoded_lite(from_a, b.mse_indices, b.qjl_bits, b.gamma), want, 1e-5);
}

TEST(ProdQuantizer, SketchPositionsBeyondNAreIgnored) {
  // One sketch byte covers 8 positions, but only the low 4 are in use here.
  const ProdQuantizer q = ProdQuantizer::create(3, 3, 42, false);  // n = 4
  std::mt19937 rng(5);
  const PreparedIpQuery prepared = q.prepare_ip_query(widen(random_unit(3, rng)));
  const std::vector<std::uint16_t> indices = {0, 1, 2, 3};
  // 0x05 and 0xF5 differ only in bits 4 to 7, beyond n, while 0x04 differs in bit 0, which is
  // used.
  EXPECT_EQ(q.score_ip_encoded(prepared, indices, Bytes{0x05}, 0.7),
            q.score_ip_encoded(prepared, indices, Bytes{0xF5}, 0.7));
  EXPECT_NE(q.score_ip_encoded(prepared, indices, Bytes{0x05}, 0.7),
            q.score_ip_encoded(prepared, indices, Bytes{0x04}, 0.7));
}

// quantize, composed as defined from the MSE and QJL quantizers' own operations: the encoder
// keeps its intermediate values in its own buffers and types, and must keep every bit.
TEST(ProdQuantizer, EncodeKeepsTheBitsOfItsDefinition) {
  std::mt19937 rng(31);
  for (const SimdLevel level : available_simd_levels()) {
    // The forced level lasts for this loop body, so every encode below runs at that level.
    const ScopedSimdLevel forced(level);
    for (const auto [d, b] :
         {std::pair<std::uint64_t, std::uint64_t>{3, 2}, {100, 4}, {768, 4}, {64, 5}, {33, 9}}) {
      const ProdQuantizer q = ProdQuantizer::create(d, b, 7, false);
      for (int round = 0; round < 4; ++round) {
        std::vector<float> x = random_unit(d, rng);
        // The last round uses the zero vector, whose residual and gamma are both zero.
        if (round == 3) x.assign(d, 0.0f);
        const Code code = q.quantize(x);
        const std::vector<std::uint16_t> indices = q.mse_quantizer.quantize(x);
        const std::vector<double> approx = q.mse_quantizer.dequantize(indices);
        std::vector<float> residual(d);
        double sum_sq = 0.0;
        for (std::size_t i = 0; i < d; ++i) {
          // The residual is formed in double and only then narrowed to float, and gamma is the
          // square root of the double sum. The encoder must reproduce both exactly.
          const double r = static_cast<double>(x[i]) - approx[i];
          sum_sq += r * r;
          residual[i] = static_cast<float>(r);
        }
        const std::string where = std::string(simd_level_name(level)) + " d=" + std::to_string(d) +
                                  " b=" + std::to_string(b);
        EXPECT_EQ(code.mse_indices, indices) << where;
        EXPECT_EQ(code.qjl_bits, q.qjl_quantizer.quantize(residual)) << where;
        EXPECT_EQ(code.gamma, std::sqrt(sum_sq)) << where;
      }
    }
  }
}

TEST(ProdQuantizer, BatchesMatchSingleItemsInInputOrder) {
  constexpr std::size_t kDim = 48;
  const ProdQuantizer q = ProdQuantizer::create(kDim, 4, 42, false);
  std::mt19937 rng(1);
  std::vector<std::vector<float>> xs;
  for (int i = 0; i < 1000; ++i) xs.push_back(random_unit(kDim, rng));
  // The spans and, later, the code views point into xs and codes, which must outlive them.
  const std::vector<std::span<const float>> views(xs.begin(), xs.end());
  const std::vector<Code> codes = q.quantize_batch(views);
  ASSERT_EQ(codes.size(), xs.size());
  std::vector<ProdQuantizer::CodeView> code_views;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    const Code one = q.quantize(xs[i]);
    ASSERT_EQ(codes[i].mse_indices, one.mse_indices) << i;
    ASSERT_EQ(codes[i].qjl_bits, one.qjl_bits) << i;
    ASSERT_EQ(codes[i].gamma, one.gamma) << i;
    code_views.push_back({codes[i].mse_indices, codes[i].qjl_bits, codes[i].gamma});
  }
  const auto back = q.dequantize_batch(code_views);
  ASSERT_EQ(back.size(), xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // Batch results must come back in input order and match the single-item call exactly.
    ASSERT_EQ(back[i], q.dequantize(codes[i].mse_indices, codes[i].qjl_bits, codes[i].gamma)) << i;
    ASSERT_EQ(back[i].size(), kDim);
  }
}

TEST(ProdQuantizer, DequantizeFromPackedBytesIsBitIdentical) {
  struct Case {
    std::uint64_t d, b;
    bool fast;
  };
  // The widths include 1 bit, 3 bits, one whole byte (b=9) and 9 bits that cross byte boundaries,
  // together with fast mode.
  for (const Case c : {Case{5, 4, false}, Case{48, 2, false}, Case{100, 4, false},
                       Case{100, 4, true}, Case{300, 9, false}, Case{33, 10, false}}) {
    const ProdQuantizer q = ProdQuantizer::create(c.d, c.b, 7, c.fast);
    std::mt19937 rng(static_cast<unsigned>(c.d * 31 + c.b));
    // out is reused across codes, so a call that left any element unwritten would keep an earlier
    // value and fail the comparison.
    std::vector<double> out(c.d);
    for (int i = 0; i < 20; ++i) {
      const Code code = q.quantize(random_unit(c.d, rng));
      const Bytes packed = q.pack_mse_indices(code.mse_indices);
      q.dequantize_packed_into(packed, code.qjl_bits, code.gamma, out);
      ASSERT_EQ(out, q.dequantize(code.mse_indices, code.qjl_bits, code.gamma))
          << "d=" << c.d << " b=" << c.b << " fast=" << c.fast;
    }
  }
}

TEST(ProdQuantizer, WrongLengthsAreNeverTruncatedOrPadded) {
  // d=6 pads to n=8 positions, and b=4 gives 8 levels, so a valid index is at most 7.
  const ProdQuantizer q = ProdQuantizer::create(6, 4, 42, false);
  const std::vector<float> short_x(5), long_x(7);
  EXPECT_THROW(q.quantize(short_x), Fault);
  EXPECT_THROW(q.quantize(long_x), Fault);
  EXPECT_THROW(q.prepare_ip_query(std::vector<double>(5)), Fault);
  EXPECT_THROW(q.prepare_ip_query_lite(std::vector<double>(8)), Fault);
  const PreparedIpQuery prepared = q.prepare_ip_query(std::vector<double>(6, 0.1));
  // The first call passes 7 indices instead of 8. The second passes indices of 8, which are past
  // the last level.
  EXPECT_THROW(q.score_ip_encoded(prepared, std::vector<std::uint16_t>(7), Bytes(1), 1.0), Fault);
  EXPECT_THROW(q.score_ip_encoded(prepared, std::vector<std::uint16_t>(8, 8), Bytes(1), 1.0),
               Fault);
  EXPECT_THROW(q.prepare_ip_query_from_codes(std::vector<std::uint16_t>(8, 9)), Fault);
  // 2 sketch bytes are passed where n=8 needs exactly 1.
  EXPECT_THROW(q.dequantize(std::vector<std::uint16_t>(8), Bytes(2), 1.0), Fault);
}

}  // namespace
}  // namespace norvex::quantizer
