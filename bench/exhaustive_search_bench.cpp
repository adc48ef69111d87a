// The exhaustive search end to end, with and without the integer first pass: ms per query on
// 100000 clustered unit vectors (b = 4, ip), rerank off and with f16 raw vectors, checking that
// both give the same results. Run it on one CPU for single-thread figures:
//
//   taskset -c 0 ./build/bench/exhaustive_search_bench [--level avx2] [queries]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/cpp/test_util.h"
#include "common/cpu.h"
#include "quantizer/scan/first_pass.h"
#include "storage/engine/engine.h"

namespace {

using norvex::storage::DistanceMetric;
using norvex::storage::RerankPrecision;
using norvex::storage::engine::BatchWriteItem;
using norvex::storage::engine::NorvaneEngine;
using norvex::storage::engine::OpenOptions;
using norvex::storage::engine::SearchResult;
using norvex::storage::engine::WriteMode;
using Vectors = std::vector<std::vector<double>>;

// Every run inserts kN vectors drawn around kCentres unit-length centres and asks for the kK best
// of each query.
constexpr std::size_t kN = 100000, kK = 10, kCentres = 100;

// CPU time of the calling thread (on one CPU the search runs there alone): the machine is
// shared, and time spent descheduled is not the search's.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Each vector is a centre picked from the shared rng plus noise of standard deviation 0.5 /
// sqrt(d) per coordinate, so the noise norm stays near 0.5 whatever d is; it is then scaled to
// unit length and rounded through float, so every coordinate is exactly representable in f32.
Vectors clustered(std::mt19937_64& rng, const Vectors& centres, std::size_t count, std::size_t d) {
  std::normal_distribution<double> g(0.0, 1.0);
  Vectors out(count, std::vector<double>(d));
  for (auto& v : out) {
    const auto& c = centres[rng() % centres.size()];
    double s = 0;
    for (std::size_t i = 0; i < d; ++i) {
      v[i] = c[i] + 0.5 / std::sqrt(double(d)) * g(rng);
      s += v[i] * v[i];
    }
    for (double& x : v) x = static_cast<float>(x / std::sqrt(s));
  }
  return out;
}

// Single-thread read bandwidth: a streaming read of 256 MB.
double read_bandwidth() {
  // 32 << 20 words of 8 bytes are 268435456 bytes; the buffer is filled with 1 so its pages are
  // touched before timing.
  std::vector<std::uint64_t> buf(32 << 20, 1);
  double best = 1e300;
  std::uint64_t sink = 0;
  for (int r = 0; r < 5; ++r) {
    const double t = thread_seconds();
    // Four independent XOR accumulators keep the loads from forming one dependency chain.
    std::uint64_t a = 0, b = 0, c = 0, e = 0;
    for (std::size_t i = 0; i + 4 <= buf.size(); i += 4) {
      a ^= buf[i];
      b ^= buf[i + 1];
      c ^= buf[i + 2];
      e ^= buf[i + 3];
    }
    sink += a ^ b ^ c ^ e;
    best = std::min(best, thread_seconds() - t);
  }
  // Using sink makes the reads observable, so they cannot be dropped.
  if (sink == 42) std::printf("\n");
  // Bytes per second of the fastest of the five passes.
  return buf.size() * 8 / best;
}

// Data and queries come from one rng seeded with 7, so each d gets the same sets on every run, as
// long as the draws keep this order.
void run(std::size_t d, std::size_t queries, double bandwidth) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> g(0.0, 1.0);
  Vectors centres(kCentres, std::vector<double>(d));
  for (auto& c : centres) {
    double s = 0;
    for (double& x : c) {
      x = g(rng);
      s += x * x;
    }
    for (double& x : c) x /= std::sqrt(s);
  }
  const Vectors data = clustered(rng, centres, kN, d);
  const Vectors qs = clustered(rng, centres, queries, d);
  // One fresh database without raw vectors and rerank off, then one keeping f16 raw vectors with
  // rerank on.
  for (const bool rerank : {false, true}) {
    norvex::testing::TempDir dir;
    OpenOptions o;
    o.uri = o.local_dir = dir.path();
    o.d = d;
    o.b = 4;
    o.metric = DistanceMetric::kIp;
    o.rerank = rerank;
    o.rerank_precision = rerank ? RerankPrecision::kF16 : RerankPrecision::kDisabled;
    auto e = NorvaneEngine::open_with_options(o);
    std::vector<BatchWriteItem> items;
    for (std::size_t i = 0; i < kN; ++i) {
      // kN = 100000 gives ten calls of 10000 rows each.
      items.push_back({"v" + std::to_string(i), {data[i].begin(), data[i].end()}, {}, {}});
      if (items.size() == 10000) {
        e->insert_many_with_mode(std::move(items), WriteMode::kInsert);
        items.clear();
      }
    }
    // Average code bytes per live record, which sets the memory floor below.
    const std::size_t record = e->stats().live_codes_bytes / e->stats().live_slot_count;
    double ms[2] = {1e300, 1e300};
    std::vector<std::vector<SearchResult>> results[2];
    // Each setting runs twice, interleaved, so a slow spell of the machine hits both; the bool
    // indexes ms and results as 0 or 1, ms keeps the lower time and results the later pass.
    for (const bool on : {false, true, false, true}) {
      norvex::quantizer::scan::set_first_pass_enabled(on);
      std::vector<std::vector<SearchResult>> got;
      double best = 1e300;
      for (int round = 0; round < 3; ++round) {
        got.clear();
        const double t = thread_seconds();
        for (const auto& q : qs) got.push_back(e->search_with_filter_and_ann(q, kK, {}, {}, false));
        best = std::min(best, thread_seconds() - t);
      }
      // Seconds for all queries to ms per query; the printf turns that into ns per vector as ms *
      // 1e6 / kN.
      ms[on] = std::min(ms[on], best * 1e3 / queries);
      results[on] = std::move(got);
    }
    // The switch is global, so it is left on for the next database and the next d.
    norvex::quantizer::scan::set_first_pass_enabled(true);
    bool same = true;
    // Results must match in count, order, id and exact score.
    for (std::size_t i = 0; i < queries; ++i) {
      same = same && results[0][i].size() == results[1][i].size();
      for (std::size_t j = 0; same && j < results[0][i].size(); ++j) {
        same = results[0][i][j].id == results[1][i][j].id &&
               results[0][i][j].score == results[1][i][j].score;
      }
    }
    // Record bytes over bytes per second, in ns: 200 bytes at 10e9 B/s give 20 ns per vector.
    const double floor_ns = record / bandwidth * 1e9;
    std::printf(
        "d=%zu %-10s plain %7.3f ms/query (%6.1f ns/vector)  first pass %7.3f ms/query (%6.1f "
        "ns/vector)  floor %5.1f ns/vector (%zu B)  same results: %s\n",
        d, rerank ? "rerank f16" : "rerank off", ms[0], ms[0] * 1e6 / kN, ms[1], ms[1] * 1e6 / kN,
        floor_ns, record, same ? "yes" : "NO");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t queries = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An unknown level or one above the CPU's ends with status 2; any other argument is read as
    // the query count.
    if (arg == "--level" && i + 1 < argc) {
      const auto level = norvex::parse_simd_level(argv[++i]);
      if (!level || *level > norvex::cpu_simd_level()) return 2;
      norvex::set_simd_level(*level);
    } else {
      queries = std::strtoull(argv[i], nullptr, 10);
    }
  }
  // Measured once and shared by both dimensions.
  const double bw = read_bandwidth();
  std::printf("SIMD level: %s; single-thread read bandwidth %.1f GB/s\n",
              norvex::simd_level_name(norvex::simd_level()), bw / 1e9);
  for (const std::size_t d : {384, 768}) run(d, queries, bw);
}
