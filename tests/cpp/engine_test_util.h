// Helpers shared by the engine tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/file_util.h"
#include "quantizer/scan/first_pass.h"
#include "storage/engine/engine.h"
#include "test_util.h"

namespace norvex::testing {

using storage::DistanceMetric;
using storage::RerankPrecision;
using storage::engine::NorvaneEngine;
using storage::engine::OpenOptions;
using storage::engine::SearchResult;
using Vectors = std::vector<std::vector<double>>;

// The dimension of the engine tests that need only a few coordinates.
inline constexpr std::size_t kD = 8;

// Sets uri and local_dir to the same directory and the dimension to d; every other option keeps
// its default.
inline OpenOptions options_for(const std::string& dir, std::uint64_t d) {
  OpenOptions o;
  o.uri = dir;
  o.local_dir = dir;
  o.d = d;
  return o;
}

inline std::unique_ptr<NorvaneEngine> open_engine(const OpenOptions& o) {
  return NorvaneEngine::open_with_options(o);
}

// Uniform components in [-1, 1).
inline std::vector<double> random_vector(std::mt19937_64& rng, std::size_t d) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(d);
  for (double& x : v) x = static_cast<float>(u(rng));  // exactly representable as f32
  return v;
}

// Normalizes Gaussian components. Rounding to f32 after dividing leaves the norm only close to 1.
inline std::vector<double> unit_vector(std::mt19937_64& rng, std::size_t d) {
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> v(d);
  double s = 0.0;
  for (double& x : v) {
    x = g(rng);
    s += x * x;
  }
  for (double& x : v) x = static_cast<float>(x / std::sqrt(s));
  return v;
}

inline std::vector<float> to_f32(const std::vector<double>& v) {
  return std::vector<float>(v.begin(), v.end());
}

// std::filesystem::file_size throws filesystem_error if the path does not exist.
inline std::uint64_t size_of(const std::string& path) { return std::filesystem::file_size(path); }

// For example, id_of(7) is "id7".
inline std::string id_of(std::size_t i) { return "id" + std::to_string(i); }

// Gaussian clusters: centres N(0, 1), points centre + spread * N(0, 1), as f32 values.
inline Vectors clustered(std::size_t n, std::size_t d, std::size_t clusters, std::uint64_t seed,
                         double spread = 0.5) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Vectors centers(clusters, std::vector<double>(d));
  for (auto& c : centers) {
    for (double& x : c) x = normal(rng);
  }
  Vectors out(n, std::vector<double>(d));
  for (auto& v : out) {
    const auto& c = centers[rng() % clusters];
    for (std::size_t j = 0; j < d; ++j) v[j] = static_cast<float>(c[j] + spread * normal(rng));
  }
  return out;
}

inline std::vector<std::string> ids(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const SearchResult& r : results) out.push_back(r.id);
  return out;
}

// Turns the integer first pass on or off for its lifetime.
class FirstPassSwitch {
 public:
  // Saves the current global first-pass setting before changing it, and the destructor restores
  // it. This keeps the setting from leaking into later tests in the same process.
  explicit FirstPassSwitch(bool on) : was_(quantizer::scan::first_pass_enabled()) {
    quantizer::scan::set_first_pass_enabled(on);
  }
  ~FirstPassSwitch() { quantizer::scan::set_first_pass_enabled(was_); }

 private:
  bool was_;
};

// Vectors around a few centres, with norms spread over a decade (ip sees the norms).
inline std::vector<double> clustered(std::mt19937_64& rng,
                                     const std::vector<std::vector<double>>& centres,
                                     std::size_t d) {
  std::normal_distribution<double> g(0.0, 0.15);
  std::uniform_real_distribution<double> scale(0.3, 3.0);
  const auto& c = centres[rng() % centres.size()];
  std::vector<double> v(d);
  const double s = scale(rng);
  for (std::size_t i = 0; i < d; ++i) v[i] = static_cast<float>(s * (c[i] + g(rng)));
  return v;
}

}  // namespace norvex::testing
