// Internal to dot_i8: its AVX2 form (int8_dot_avx2.cpp). Sums the leading whole groups of 32
// values (at most 2^16 values, so that no 32-bit lane overflows), stores the sum in *sum and
// returns how many values it took; the caller adds the rest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvex::detail {

std::size_t dot_i8_avx2(const std::int8_t* a, const std::int8_t* b, std::size_t n,
                        std::int64_t* sum);

}  // namespace norvex::detail
