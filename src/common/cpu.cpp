/*
 * Finds the CPU's SIMD level once and keeps the level in force in one atomic shared by all
 * threads. cpu_simd_level runs detect() on its first call through a function-local static.
 * simd_level reads the atomic and, while it is unset, installs the detected level with a
 * compare-exchange. set_simd_level overwrites it after comparing against the CPU. Without x86-64,
 * a GCC-compatible compiler and NORVEX_X86_KERNELS, detect reports kScalar.
 */
#include "common/cpu.h"

#include <atomic>
#include <iterator>
#include <string>

#include "common/error.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace norvex {
namespace {

#if defined(__x86_64__) && defined(__GNUC__) && defined(NORVEX_X86_KERNELS)

// The register state the operating system saves (XCR0): without it the instructions fault.
std::uint64_t enabled_state() {
  std::uint32_t lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (std::uint64_t{hi} << 32) | lo;
}

SimdLevel detect() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // A CPU without leaf 1 is treated as scalar.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return SimdLevel::kScalar;
  // OSXSAVE says XGETBV may be executed, so it is tested before enabled_state runs.
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool base = (ecx & bit_AVX) != 0 && (ecx & bit_FMA) != 0 && (ecx & bit_F16C) != 0;
  if (!osxsave || !base) return SimdLevel::kScalar;
  const std::uint64_t state = enabled_state();
  constexpr std::uint64_t kYmm = 0x6;   // SSE and AVX state
  constexpr std::uint64_t kZmm = 0xE0;  // opmask, upper halves of zmm0-15, zmm16-31
  // Both the SSE and the AVX state bits must be enabled, not just one.
  if ((state & kYmm) != kYmm) return SimdLevel::kScalar;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return SimdLevel::kScalar;
  if ((ebx & bit_AVX2) == 0 || (ebx & bit_BMI2) == 0) return SimdLevel::kScalar;
  constexpr unsigned kAvx512 = bit_AVX512F | bit_AVX512BW | bit_AVX512DQ | bit_AVX512VL;
  // AVX2 and BMI2 are present here. Missing any of the four AVX-512 bits, or any of the three ZMM
  // state bits, stops at kAvx2.
  if ((ebx & kAvx512) != kAvx512 || (state & kZmm) != kZmm) return SimdLevel::kAvx2;
  // ecx now comes from leaf 7 sub-leaf 0, because __get_cpuid_count overwrote the leaf-1 value.
  if ((ecx & bit_AVX512VBMI) == 0) return SimdLevel::kAvx512;
  return SimdLevel::kAvx512Vbmi;
}

#else

SimdLevel detect() { return SimdLevel::kScalar; }

#endif

// The level in force; kUnset until the first ask or set.
constexpr int kUnset = -1;
std::atomic<int> g_level{kUnset};

}  // namespace

SimdLevel cpu_simd_level() {
  static const SimdLevel level = detect();
  return level;
}

SimdLevel simd_level() {
  const int level = g_level.load(std::memory_order_relaxed);
  if (level != kUnset) [[likely]]
    return static_cast<SimdLevel>(level);
  const SimdLevel detected = cpu_simd_level();
  int expected = kUnset;
  // Replaces only kUnset, so a level stored by set_simd_level between the load and here is kept.
  // The reload returns whichever value won.
  g_level.compare_exchange_strong(expected, static_cast<int>(detected), std::memory_order_relaxed);
  return static_cast<SimdLevel>(g_level.load(std::memory_order_relaxed));
}

void set_simd_level(SimdLevel level) {
  // Compares enum values, relying on the levels being declared in ascending order.
  NVX_CHECK(level <= cpu_simd_level(), std::string("SIMD level ") + simd_level_name(level) +
                                           " is above this CPU's " +
                                           simd_level_name(cpu_simd_level()));
  g_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

ScopedSimdLevel::ScopedSimdLevel(SimdLevel level) : previous_(simd_level()) {
  set_simd_level(level);
}

// previous_ came from simd_level, which never exceeds the CPU's level, so the check in
// set_simd_level passes on restore.
ScopedSimdLevel::~ScopedSimdLevel() { set_simd_level(previous_); }

const char* simd_level_name(SimdLevel level) {
  constexpr const char* kNames[] = {"scalar", "avx2", "avx512", "avx512vbmi"};
  const auto index = static_cast<std::size_t>(level);
  // Any value outside the four named levels yields "?".
  return index < std::size(kNames) ? kNames[index] : "?";
}

std::optional<SimdLevel> parse_simd_level(std::string_view name) {
  for (const SimdLevel level :
       {SimdLevel::kScalar, SimdLevel::kAvx2, SimdLevel::kAvx512, SimdLevel::kAvx512Vbmi}) {
    if (name == simd_level_name(level)) return level;
  }
  return std::nullopt;
}

std::vector<SimdLevel> available_simd_levels() {
  std::vector<SimdLevel> levels;
  // Casting each int from 0 up to the CPU level relies on the enum values being consecutive from
  // 0.
  for (int l = 0; l <= static_cast<int>(cpu_simd_level()); ++l) {
    levels.push_back(static_cast<SimdLevel>(l));
  }
  return levels;
}

}  // namespace norvex
