// Internal to dot_i8: its AVX2 form (int8_dot_avx2.cpp). Sums the leading whole groups of 32
// values (at most 2^16 values, so that no 32-bit lane overflows), stores the sum in *sum and
// returns how many values it took; the caller adds the rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvex::detail {

std::size_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n,
                        std::int64_t* sum);

// dot_i16_i8's AVX2 form: the leading whole groups of 16 values of at most 4096 (each of two
// accumulators' 32-bit lanes takes at most 2 * 32767 * 127 per step of 32 values, 128 steps);
// same contract as dot_i8_avx2.
std::size_t dot_i16_i8_avx2(const std::int16_t* a, const std::int8_t* b, std::size_t n,
                            std::int64_t* sum);

}  // namespace norvex::detail
