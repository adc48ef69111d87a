#include "common/cpu.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace norvex {
namespace {

TEST(SimdLevel, InForceIsTheCpuLevelUnlessLowered) {
  EXPECT_EQ(simd_level(), cpu_simd_level());
  const std::vector<SimdLevel> levels = available_simd_levels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), SimdLevel::kScalar);
  EXPECT_EQ(levels.back(), cpu_simd_level());
}

// A scoped level holds while it lives, nests, and gives back the level it found.
TEST(SimdLevel, ScopedLevelsNestAndRestore) {
  for (const SimdLevel outer : available_simd_levels()) {
    {
      const ScopedSimdLevel a(outer);
      EXPECT_EQ(simd_level(), outer);
      {
        const ScopedSimdLevel b(SimdLevel::kScalar);
        EXPECT_EQ(simd_level(), SimdLevel::kScalar);
      }
      EXPECT_EQ(simd_level(), outer);
    }
    EXPECT_EQ(simd_level(), cpu_simd_level());
  }
}

// Forcing a level the CPU lacks would run instructions it cannot execute.
TEST(SimdLevel, RaisingAboveTheCpuFaults) {
  if (cpu_simd_level() == SimdLevel::kAvx512Vbmi) GTEST_SKIP() << "the CPU has every level";
  const auto above = static_cast<SimdLevel>(static_cast<int>(cpu_simd_level()) + 1);
  EXPECT_THROW(set_simd_level(above), Fault);
  EXPECT_EQ(simd_level(), cpu_simd_level());
}

TEST(SimdLevel, NamesParseBackAndOthersDoNot) {
  for (const SimdLevel level :
       {SimdLevel::kScalar, SimdLevel::kAvx2, SimdLevel::kAvx512, SimdLevel::kAvx512Vbmi}) {
    EXPECT_EQ(parse_simd_level(simd_level_name(level)), level);
  }
  for (const char* other : {"", "AVX2", "avx", "avx512 ", "sse2"}) {
    EXPECT_EQ(parse_simd_level(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace norvex
