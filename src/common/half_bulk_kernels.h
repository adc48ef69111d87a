// Internal to the bulk half conversions: their F16C forms (half_bulk_avx2.cpp, compiled for
// SimdLevel::kAvx2, which includes F16C). Each converts the leading whole groups of eight
// values and returns how many it converted; the caller converts the rest with the scalar code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norvex::detail {

std::size_t halves_to_doubles_avx2(const std::uint8_t* src, std::size_t count, double* out);
std::size_t floats_to_halves_avx2(const float* src, std::size_t count, std::uint8_t* out);

}  // namespace norvex::detail
