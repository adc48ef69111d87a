// The order of scores everywhere results are ranked: NaN (possible only from damaged records)
// below every number, so that heaps and sorts see a strict weak order.
#pragma once

#include <cmath>
#include <limits>

namespace norvex {

// a ranks below b.
inline bool score_less(double a, double b) { return std::isnan(a) ? !std::isnan(b) : a < b; }

// A key whose plain < ranks as score_less does: NaN becomes minus infinity.
inline double rank_key(double score) {
  return std::isnan(score) ? -std::numeric_limits<double>::infinity() : score;
}

}  // namespace norvex
