// Dot products of 8-bit integer vectors: the graph's cheap score on its upper levels and the
// build's score. The sums are exact integers, so every instruction set gives the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace norvex {

// Sum of a[i] * b[i] over n. Values must lie in -127..127 (never -128).
std::int64_t dot_i8(const std::int8_t* a, const std::int8_t* b, std::size_t n);

// Sum of a[i] * b[i] over n, a in 16 bits (-32767..32767) and b in 8 (-127..127): where one
// side is read once and the other many times, the wider side costs no more bytes.
std::int64_t dot_i16_i8(const std::int16_t* a, const std::int8_t* b, std::size_t n);

// out[i] = round(x[i] / scale) with scale = max |x[i]| / 127, so every value lies in
// -127..127; returns scale (0 when x is all zeros or empty, and out is then zeros). x must
// be finite; out.size() == x.size().
double quantize_i8(std::span<const double> x, std::span<std::int8_t> out);
// The same in 16 bits: scale = max |x[i]| / 32767.
double quantize_i16(std::span<const double> x, std::span<std::int16_t> out);

}  // namespace norvex
