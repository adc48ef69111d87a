// The level search of every coordinate, compiled for AVX2.
#include "quantizer/levels.h"

namespace norvex::quantizer::levels {

bool nearest_levels_avx2(std::size_t k, const float* c, const float* y, std::size_t n,
                         std::uint16_t* out) {
  return nearest_levels_fixed(k, c, y, n, out);
}

}  // namespace norvex::quantizer::levels
