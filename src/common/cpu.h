// The CPU's SIMD level: detected once per process, asked by every unit that picks a kernel
// for an instruction set (the fast scan, the FWHT, the bulk half conversions).
//
// The levels are ordered and each includes the ones below it, so a kernel asks for the lowest
// level it needs. Kernels for a level are compiled only for that level's instruction set
// (files named *_avx2.cpp, *_avx512.cpp, *_avx512vbmi.cpp; see CMakeLists.txt) and called only
// when simd_level() is at least that level.
//
// Tests and benchmarks may lower the level in force (set_simd_level, ScopedSimdLevel) to run
// the kernels of a lower level in-process; never above what the CPU has. The library reads no
// environment variable.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace norvex {

enum class SimdLevel : std::uint8_t {
  kScalar = 0,      // the build's baseline only
  kAvx2 = 1,        // AVX2, FMA, BMI2, F16C
  kAvx512 = 2,      // and AVX-512 F, BW, DQ, VL
  kAvx512Vbmi = 3,  // and AVX-512 VBMI
};

// The highest level this CPU (with its operating system's register state) and this build run;
// kScalar on other architectures. Detected on the first call.
SimdLevel cpu_simd_level();

// The level in force: cpu_simd_level() unless lowered by set_simd_level. Cheap (one relaxed
// atomic load once detected); callers may ask per call.
SimdLevel simd_level();

// Sets the level in force for the whole process: for tests and benchmarks. Faults when `level`
// is above cpu_simd_level(). Work already set up keeps the kernels it picked (a ScanQuery
// picks its kernels when constructed); set it while no other thread is starting work.
void set_simd_level(SimdLevel level);

// Sets the level in force for its lifetime and restores the previous one after.
class ScopedSimdLevel {
 public:
  explicit ScopedSimdLevel(SimdLevel level);
  ~ScopedSimdLevel();
  ScopedSimdLevel(const ScopedSimdLevel&) = delete;
  ScopedSimdLevel& operator=(const ScopedSimdLevel&) = delete;

 private:
  SimdLevel previous_;
};

// "scalar", "avx2", "avx512", "avx512vbmi".
const char* simd_level_name(SimdLevel level);
// The level of that name; nullopt for any other text.
std::optional<SimdLevel> parse_simd_level(std::string_view name);

// Every level from kScalar up to cpu_simd_level(), lowest first: the levels a test runs.
std::vector<SimdLevel> available_simd_levels();

}  // namespace norvex
