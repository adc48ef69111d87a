// Timing helper shared by the C++ micro-benchmarks.
#pragma once

#include <chrono>

namespace norvex::bench {

// Milliseconds since t, and restarts t from now.
inline double ms_since(std::chrono::steady_clock::time_point& t) {
  const auto now = std::chrono::steady_clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - t).count();
  t = now;
  return ms;
}

}  // namespace norvex::bench
