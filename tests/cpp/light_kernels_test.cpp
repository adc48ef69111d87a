#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/cpu.h"
#include "quantizer/scan/light.h"

namespace norvex::quantizer::scan {
namespace {

struct Inputs {
  std::vector<float> a, b;
  std::vector<std::uint8_t> bits;
  float total = 0.0f;
};

// Unaligned by one float, so no form may count on alignment.
Inputs random_inputs(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal;
  Inputs in;
  in.a.resize(n + 1);
  in.b.resize(n + 1);
  for (float& x : in.a) x = normal(gen);
  for (float& x : in.b) x = normal(gen);
  in.bits.resize((n + 7) / 8);
  for (std::uint8_t& x : in.bits) x = static_cast<std::uint8_t>(gen());
  for (std::size_t p = 0; p < n; ++p) in.total += in.b[1 + p];
  return in;
}

// Sizes around the eight-lane step, and the dimensions the builds use.
const std::size_t kSizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 128, 384, 1000};

TEST(LightKernels, EveryLevelMatchesTheScalarReferenceBitForBit) {
  const LightKernels ref = light_kernels_scalar();
  for (const SimdLevel level : available_simd_levels()) {
    const LightKernels k = light_kernels_for(level);
    for (const std::size_t n : kSizes) {
      for (std::uint32_t seed = 0; seed < 4; ++seed) {
        const Inputs in = random_inputs(n, seed * 1000 + static_cast<std::uint32_t>(n));
        const float* a = in.a.data() + 1;
        const float* b = in.b.data() + 1;
        SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(k.dot(a, b, n)),
                  std::bit_cast<std::uint32_t>(ref.dot(a, b, n)));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(k.sign_sum(in.bits.data(), b, n, in.total)),
                  std::bit_cast<std::uint32_t>(ref.sign_sum(in.bits.data(), b, n, in.total)));
      }
    }
  }
}

// The reference itself against sums in double, within float rounding.
TEST(LightKernels, ScalarReferenceComputesTheDotAndTheSignedSum) {
  const LightKernels ref = light_kernels_scalar();
  for (const std::size_t n : kSizes) {
    const Inputs in = random_inputs(n, static_cast<std::uint32_t>(n) + 7);
    const float* a = in.a.data() + 1;
    const float* b = in.b.data() + 1;
    double dot = 0.0, signed_sum = 0.0, magnitude = 0.0;
    for (std::size_t p = 0; p < n; ++p) {
      dot += double{a[p]} * b[p];
      signed_sum += ((in.bits[p / 8] >> (p % 8)) & 1u) ? b[p] : -b[p];
      magnitude += std::abs(double{a[p]} * b[p]) + std::abs(b[p]);
    }
    const double tol = 1e-5 * (magnitude + 1.0);
    SCOPED_TRACE("n=" + std::to_string(n));
    EXPECT_NEAR(ref.dot(a, b, n), dot, tol);
    EXPECT_NEAR(ref.sign_sum(in.bits.data(), b, n, in.total), signed_sum, tol);
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
