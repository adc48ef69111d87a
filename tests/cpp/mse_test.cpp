/*
 * Tests MseQuantizer, which maps each rotated coordinate to the index of its nearest centroid and
 * turns indices back into values. identity_quantizer builds one by hand with one coordinate and
 * sign 1, so quantize sees x unchanged. The other tests use create(dim, bits, seed), which pads
 * the dimension to n (100 to 128, 10 to 16) and derives rotation signs and centroids from the
 * seed.
 */
#include "quantizer/mse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "common/error.h"
#include "test_util.h"

namespace norvex::quantizer {
namespace {

using norvex::testing::random_unit;

// d = 1 with sign +1 rotates x to itself, so the input is the rotated coordinate.
MseQuantizer identity_quantizer(std::vector<float> centroids) {
  MseQuantizer q;
  q.d = 1;
  q.n = 1;
  // b is the base-2 log of the level count, so four centroids give b = 2.
  q.b = static_cast<std::uint64_t>(std::log2(centroids.size()));
  q.rotation_signs = {1.0f};
  q.centroids = std::move(centroids);
  return q;
}

TEST(MseQuantizer, NearestLevelRules) {
  const MseQuantizer q = identity_quantizer({-1.0f, 0.0f, 1.0f, 2.0f});
  struct Case {
    const char* name;
    float x;
    std::uint16_t index;
  };
  // Ties go to the lower level: 0.5 gives index 1 and -0.5 gives 0, but 1.5 gives 2. Values beyond
  // the ends take the first or last index.
  const Case cases[] = {
      {"BelowSmallestLevel", -5.0f, 0},  {"AboveLargestLevel", 5.0f, 3},
      {"ExactLevel", 1.0f, 2},           {"HalfWayGoesLower", 0.5f, 1},
      {"NegativeHalfWay", -0.5f, 0},     {"JustAboveHalfWay", 0.50001f, 2},
      {"JustBelowHalfWay", 1.49999f, 2}, {"UpperHalfWay", 1.5f, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q.quantize(std::vector<float>{c.x}), std::vector<std::uint16_t>{c.index}) << c.name;
  }
}

TEST(MseQuantizer, SingleLevelMapsEverythingToZero) {
  // Zero bits leave one level, so all 16 padded coordinates of a 10-dimensional input get index 0.
  const MseQuantizer q = MseQuantizer::create(10, 0, 42);
  ASSERT_EQ(q.centroids.size(), 1u);
  std::mt19937 rng(5);
  EXPECT_EQ(q.quantize(random_unit(10, rng)), std::vector<std::uint16_t>(16, 0));
}

TEST(MseQuantizer, ErrorShrinksAsBitsGrow) {
  constexpr std::size_t kDim = 100;  // padded to 128: reconstructions drop the padding
  std::mt19937 rng(11);
  std::vector<std::vector<float>> xs;
  for (int i = 0; i < 50; ++i) xs.push_back(random_unit(kDim, rng));
  double previous = 1e9;
  for (std::uint64_t b = 1; b <= 6; ++b) {
    const MseQuantizer q = MseQuantizer::create(kDim, b, 42);
    double err = 0;
    for (const auto& x : xs) {
      // dequantize returns kDim doubles, and the mean squared error over the 50 vectors must fall
      // strictly with each bit from 1 to 6.
      const std::vector<double> back = q.dequantize(q.quantize(x));
      ASSERT_EQ(back.size(), kDim);
      for (std::size_t i = 0; i < kDim; ++i) err += (back[i] - x[i]) * (back[i] - x[i]);
    }
    err /= static_cast<double>(xs.size() * kDim);
    EXPECT_LT(err, previous) << "b=" << b;
    previous = err;
  }
}

TEST(MseQuantizer, SameSeedSameQuantizer) {
  const MseQuantizer a = MseQuantizer::create(77, 3, 9);
  const MseQuantizer b = MseQuantizer::create(77, 3, 9);
  EXPECT_EQ(a.rotation_signs, b.rotation_signs);
  EXPECT_EQ(a.centroids, b.centroids);
  EXPECT_EQ(a.n, 128u);
  // Changing only the seed from 9 to 10 must change the signs.
  EXPECT_NE(MseQuantizer::create(77, 3, 10).rotation_signs, a.rotation_signs);
}

TEST(MseQuantizer, RefusesMoreThanSixteenBits) {
  for (std::uint64_t b : {17ull, 64ull, ~0ull}) {
    try {
      MseQuantizer::create(8, b, 1);
      // Reached only if create returns, which records a failure for that bit count.
      ADD_FAILURE() << b;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), kCodebookTooLarge);
    }
  }
}

TEST(MseQuantizer, MisSizedInputsFault) {
  const MseQuantizer q = MseQuantizer::create(5, 2, 1);
  // For dimension 5, quantize takes exactly 5 values, so 4 and the padded 8 fault. dequantize
  // takes the 8 padded indices, and with 2 bits, index 4 lies outside the four levels.
  EXPECT_THROW(q.quantize(std::vector<float>(4)), Fault);
  EXPECT_THROW(q.quantize(std::vector<float>(8)), Fault);
  EXPECT_THROW(q.dequantize(std::vector<std::uint16_t>(5)), Fault);
  EXPECT_THROW(q.dequantize(std::vector<std::uint16_t>{0, 1, 2, 4, 0, 0, 0, 0}), Fault);
}

}  // namespace
}  // namespace norvex::quantizer
