/*
 * Runs the int8 and the 16-by-8-bit dot products at every SIMD level from 0 up to
 * cpu_simd_level(), and compares each against an exact 64-bit sum, then checks the two quantizers
 * on small worked inputs. Each level is forced by a ScopedSimdLevel that lives for one loop
 * iteration, so the same data reaches every kernel. Inputs filled with the extremes 127 and -127
 * (or 32767 and -127) give the largest products the kernels must add without loss.
 */
#include "common/int8_dot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/cpu.h"

namespace norvex {
namespace {

// Each product is widened to 64 bits before it is added, so the reference cannot overflow at the
// lengths used here; b must be at least as long as a.
std::int64_t reference_dot(const std::vector<std::int8_t>& a, const std::vector<std::int8_t>& b) {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::int64_t{a[i]} * b[i];
  return sum;
}

// Every level gives the exact sum: lengths around the kernel's steps of 32 and 64 and past its
// chunks of 2^16, random values and the extremes (whose pair sums are the largest the 16-bit
// step holds).
TEST(Int8Dot, EveryLevelGivesTheExactSum) {
  std::mt19937_64 rng(5);
  // Draws stay within ±127, so -128 never appears, matching the extremes used below.
  std::uniform_int_distribution<int> value(-127, 127);
  // Zero checks the empty sum, 31/32 and 63/64 sit on either side of the steps, and the last two
  // lengths cross a 2^16 chunk boundary.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                              std::size_t{63}, std::size_t{64}, std::size_t{97}, std::size_t{768},
                              (std::size_t{1} << 16) + 45, std::size_t{200000}}) {
    std::vector<std::int8_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<std::int8_t>(value(rng));
      b[i] = static_cast<std::int8_t>(value(rng));
    }
    // 127 * 127 = 16129 per element, so for n = 200000 the expected sum is 3,225,800,000, more
    // than a 32-bit integer holds.
    std::vector<std::int8_t> high(n, 127), low(n, -127);
    // The loop casts a plain int to SimdLevel, so it relies on the levels being numbered
    // contiguously from 0.
    for (int level = 0; level <= static_cast<int>(cpu_simd_level()); ++level) {
      // The scoped level lasts until the end of this iteration, so all three calls below run at
      // the same level.
      const ScopedSimdLevel scoped(static_cast<SimdLevel>(level));
      EXPECT_EQ(dot_i8(a.data(), b.data(), n), reference_dot(a, b)) << n << " level " << level;
      EXPECT_EQ(dot_i8(high.data(), high.data(), n), std::int64_t{16129} * std::int64_t(n)) << n;
      EXPECT_EQ(dot_i8(high.data(), low.data(), n), -std::int64_t{16129} * std::int64_t(n)) << n;
    }
  }
}

// The 16-by-8-bit product too, around its steps of 16 and 32 and past its chunks of 4096,
// with the extremes whose 32-bit lane sums are the largest a chunk holds.
TEST(Int8Dot, SixteenByEightBitsGivesTheExactSumAtEveryLevel) {
  std::mt19937_64 rng(6);
  // Both ranges leave out the most negative value of their type.
  std::uniform_int_distribution<int> wide(-32767, 32767), narrow(-127, 127);
  // 15/16/33 sit around the steps of 16 and 32; 4096 + 17 and 50000 pass the 4096-element chunks.
  for (const std::size_t n : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{33},
                              std::size_t{384}, std::size_t{4096 + 17}, std::size_t{50000}}) {
    std::vector<std::int16_t> a(n), high(n, 32767);
    std::vector<std::int8_t> b(n), low(n, -127);
    std::int64_t want = 0;
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<std::int16_t>(wide(rng));
      b[i] = static_cast<std::int8_t>(narrow(rng));
      want += std::int64_t{a[i]} * b[i];
    }
    for (int level = 0; level <= static_cast<int>(cpu_simd_level()); ++level) {
      const ScopedSimdLevel scoped(static_cast<SimdLevel>(level));
      EXPECT_EQ(dot_i16_i8(a.data(), b.data(), n), want) << n << " level " << level;
      // 32767 * 127 = 4,161,409 still fits in int before widening; times 50000 it is
      // 208,070,450,000, far past 32 bits.
      EXPECT_EQ(dot_i16_i8(high.data(), low.data(), n),
                -std::int64_t{32767 * 127} * std::int64_t(n))
          << n << " level " << level;
    }
  }
  std::vector<std::int16_t> out(3);
  // The scale is the largest magnitude over 32767, here 4/32767; 1.0 maps to 1 * 32767 / 4 =
  // 8191.75, which rounds to 8192, and -4.0 maps to -32767.
  EXPECT_DOUBLE_EQ(quantize_i16(std::vector<double>{-4.0, 1.0, 0.0}, out), 4.0 / 32767.0);
  EXPECT_EQ(out, (std::vector<std::int16_t>{-32767, 8192, 0}));
}

TEST(Int8Dot, QuantizeScalesTheLargestMagnitudeTo127) {
  // The buffer starts at 9, so the all-zero case shows that every element is overwritten.
  std::vector<std::int8_t> out(5, 9);
  EXPECT_EQ(quantize_i8(std::vector<double>{0.0, 0.0, 0.0, 0.0, 0.0}, out), 0.0);
  EXPECT_EQ(out, std::vector<std::int8_t>(5, 0));
  // The scale is 2/127; 1.0 gives 63.5, which rounds to 64, 0.5 gives 31.75 → 32, and 0.01 gives
  // 0.635 → 1.
  const double scale = quantize_i8(std::vector<double>{-2.0, 1.0, 0.01, 0.5, 2.0}, out);
  EXPECT_DOUBLE_EQ(scale, 2.0 / 127.0);
  EXPECT_EQ(out, (std::vector<std::int8_t>{-127, 64, 1, 32, 127}));
  // Empty input with an empty output span returns a scale of 0 without throwing.
  EXPECT_EQ(quantize_i8(std::vector<double>{}, std::span<std::int8_t>()), 0.0);
}

}  // namespace
}  // namespace norvex
