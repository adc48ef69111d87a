#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/cpu.h"
#include "linalg/hadamard.h"

namespace norvex::linalg {
namespace {

// The SIMD transforms give the scalar transform's bits for every length, including signed
// zeros, infinities and NaN (the payload aside: any NaN matches any NaN), at every SIMD level
// the CPU has.
TEST(FwhtSimd, SameBitsAsTheScalarTransform) {
  std::mt19937 rng(12);
  std::normal_distribution<float> g;
  for (std::size_t n = 1; n <= 4096; n *= 2) {
    for (int round = 0; round < 4; ++round) {
      std::vector<float> x(n);
      for (float& v : x) v = g(rng) * (round == 3 ? 1e30f : 1.0f);
      if (round == 1 && n >= 4) {
        x[0] = -0.0f;
        x[1] = std::numeric_limits<float>::infinity();
        x[n - 1] = -std::numeric_limits<float>::infinity();
      }
      if (round == 2 && n >= 8) x[n / 2] = std::numeric_limits<float>::quiet_NaN();
      std::vector<float> want = x;
      fwht_scalar(want.data(), n);
      for (const SimdLevel level : available_simd_levels()) {
        const ScopedSimdLevel forced(level);
        std::vector<float> y = x;
        fwht(y);
        for (std::size_t i = 0; i < n; ++i) {
          if (std::isnan(want[i])) {
            ASSERT_TRUE(std::isnan(y[i])) << simd_level_name(level) << " n=" << n << " i=" << i;
          } else {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(want[i]))
                << simd_level_name(level) << " n=" << n << " i=" << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace norvex::linalg
