// Dot products of 8-bit integer vectors: the graph's cheap score on its upper levels. The sums
// are exact integers, so every instruction set gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex {

// Sum of a[i] * b[i] over n. Values must lie in -127..127 (never -128).
std::int64_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// out[i] = round(x[i] / scale) with scale = max |x[i]| / 127, so every value lies in
// -127..127; returns scale (0 when x is all zeros or empty, and out is then zeros). x must
// be finite; out.size() == x.size().
double quantize_i8(std::span<const double> x, std::span<std::int8_t> out);

}  // namespace norvex
