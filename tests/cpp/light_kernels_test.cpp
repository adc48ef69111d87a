/*
 * Checks the light scan kernels. For every SIMD level the CPU offers, dot, sign_sum and dot_codes
 * must give the scalar reference's float bit pattern exactly, and the scalar reference is itself
 * checked against double-precision sums within a tolerance. random_inputs supplies float arrays
 * whose used part starts one element in, a packed bit per element, and the sum of b over that
 * part. The dot_codes test packs random level indices at each width up to kDotCodesMaxW and
 * compares the result against the reference dot of the decoded levels.
 */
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

// bits holds one bit per element, least significant bit first within each byte; total is the sum
// of b over the n elements the tests use.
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
  // (n + 7) / 8 bytes, e.g. n = 9 needs 2; bits past n in the last byte are random too.
  in.bits.resize((n + 7) / 8);
  for (std::uint8_t& x : in.bits) x = static_cast<std::uint8_t>(gen());
  // Sums b[1..n], the same span the tests pass as b.
  for (std::size_t p = 0; p < n; ++p) in.total += in.b[1 + p];
  return in;
}

// Sizes around the eight-lane step, and the dimensions the builds use.
const std::size_t kSizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 63, 128, 384, 1000};

// Comparing bit patterns means even a different rounding order or a sign of zero counts as a
// mismatch.
TEST(LightKernels, EveryLevelMatchesTheScalarReferenceBitForBit) {
  const LightKernels ref = light_kernels_scalar();
  for (const SimdLevel level : available_simd_levels()) {
    const LightKernels k = light_kernels_for(level);
    for (const std::size_t n : kSizes) {
      for (std::uint32_t seed = 0; seed < 4; ++seed) {
        // The seed mixes in n, so each size gets its own data.
        const Inputs in = random_inputs(n, seed * 1000 + static_cast<std::uint32_t>(n));
        const float* a = in.a.data() + 1;
        const float* b = in.b.data() + 1;
        SCOPED_TRACE(std::string(simd_level_name(level)) + " n=" + std::to_string(n));
        // The pointers a and b skip element 0, so every kernel reads from an address one float
        // past the allocation start.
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
      // Bit p is bit p % 8 of byte p / 8 (p = 9 reads bit 1 of byte 1); a set bit adds b[p], a
      // clear bit subtracts it.
      signed_sum += ((in.bits[p / 8] >> (p % 8)) & 1u) ? b[p] : -b[p];
      magnitude += std::abs(double{a[p]} * b[p]) + std::abs(b[p]);
    }
    // The tolerance grows with the summed magnitudes; the + 1.0 keeps it above zero when n is 0.
    const double tol = 1e-5 * (magnitude + 1.0);
    SCOPED_TRACE("n=" + std::to_string(n));
    EXPECT_NEAR(ref.dot(a, b, n), dot, tol);
    EXPECT_NEAR(ref.sign_sum(in.bits.data(), b, n, in.total), signed_sum, tol);
  }
}

// dot_codes against the plain dot of the decoded levels, bit for bit, at every level: widths
// 1..4, sizes with and without a tail of eight, and counts around its four codes per pass.
TEST(LightKernels, DotOfPackedCodesEqualsTheDotOfTheirLevels) {
  const LightKernels ref = light_kernels_scalar();
  std::mt19937 gen(11);
  std::normal_distribution<float> normal;
  for (std::size_t w = 1; w <= kDotCodesMaxW; ++w) {
    float levels16[16];
    // Only the first 2^w entries are random; the rest repeat them by j % 2^w (for w = 2, entry 6
    // copies entry 2), so an index read anywhere in the 16 slots maps to a real level.
    for (std::size_t j = 0; j < (std::size_t{1} << w); ++j) levels16[j] = normal(gen);
    for (std::size_t j = std::size_t{1} << w; j < 16; ++j) levels16[j] = levels16[j % (1u << w)];
    for (const std::size_t n : {std::size_t{8}, std::size_t{12}, std::size_t{64}, std::size_t{1024}}) {
      // Nine codes leave a remainder of one after two passes of four, and the counts 1, 4 and 9
      // cover a lone code, one full pass and a pass plus tail.
      constexpr std::size_t kCodes = 9;
      // Bytes per code, rounded up: n = 12 at w = 3 is 36 bits, so 5 bytes.
      const std::size_t bytes = (n * w + 7) / 8;
      std::vector<std::uint8_t> packed(kCodes * bytes + 4, 0);
      std::vector<std::vector<float>> want(kCodes, std::vector<float>(n));
      std::vector<const std::uint8_t*> codes(kCodes);
      for (std::size_t c = 0; c < kCodes; ++c) {
        // Code c starts c * bytes into the buffer; the same stride is passed to dot_codes as its
        // byte step.
        codes[c] = packed.data() + c * bytes;
        for (std::size_t i = 0; i < n; ++i) {
          const unsigned index = gen() & ((1u << w) - 1u);
          for (std::size_t bit = 0; bit < w; ++bit) {
            // Index i of code c occupies bits w*i .. w*i + w - 1 of that code, least significant
            // bit first.
            const std::size_t at = c * bytes * 8 + w * i + bit;
            packed[at / 8] |= static_cast<std::uint8_t>(((index >> bit) & 1u) << (at % 8));
          }
          want[c][i] = levels16[index];
        }
      }
      std::vector<float> a(n);
      for (float& x : a) x = normal(gen);
      std::vector<float> decoded(n);
      // decode_levels is checked on the last code only, as the one furthest into the buffer.
      decode_levels(codes[kCodes - 1], w, levels16, n, decoded.data());
      EXPECT_EQ(decoded, want[kCodes - 1]) << "w=" << w << " n=" << n;
      for (const SimdLevel level : available_simd_levels()) {
        const LightKernels k = light_kernels_for(level);
        for (const std::size_t count : {std::size_t{1}, std::size_t{4}, kCodes}) {
          std::vector<float> out(count);
          k.dot_codes(a.data(), codes.data(), count, w, levels16, n, bytes, out.data());
          for (std::size_t c = 0; c < count; ++c) {
            // The expected value is the reference dot of the decoded floats, so packing and lookup
            // must not change the rounding.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[c]),
                      std::bit_cast<std::uint32_t>(ref.dot(a.data(), want[c].data(), n)))
                << simd_level_name(level) << " w=" << w << " n=" << n << " code " << c;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace norvex::quantizer::scan
