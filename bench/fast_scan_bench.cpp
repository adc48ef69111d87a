// Micro-benchmark of the code scan: ns per record for scoring 100000 slot records (random
// codes, live codes slot layout) against one query, with the plain per-record reference
// (unpack_mse_indices + score_ip_encoded) and with the kernels of each SIMD level up to the one
// in force, next to the memory floor (one streaming read of the same bytes).
//
//   cmake -S . -B build/bench -G Ninja -DNORVEX_BUILD_BENCH=ON -DNORVEX_BUILD_PYTHON=OFF
//   cmake --build build/bench --target fast_scan_bench
//   ./build/bench/fast_scan_bench [bits] [--level scalar|avx2|avx512|avx512vbmi]
//
// --level lowers the SIMD level in force (default: the CPU's), e.g. to measure the AVX2
// kernels on an AVX-512 machine; the figures after the per-level lines are at that level.
// Single thread. Figures are the best of a few repetitions, in thread CPU time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "common/cpu.h"
#include "quantizer/prod.h"
#include "quantizer/scan/first_pass.h"
#include "quantizer/scan/scan.h"
#include "storage/code_record.h"

namespace {

using norvex::SimdLevel;
using norvex::quantizer::ProdQuantizer;
using norvex::quantizer::ScanQuery;

constexpr std::size_t kRecords = 100000;
constexpr int kRepeats = 7;

// CPU time of the calling thread: the machine is shared, and time spent descheduled is not
// the kernel's.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Reads `bytes` bytes once, as fast as the memory gives them (four independent streams of
// 64-bit words, each line asked for as far ahead as the first pass asks); returns a value that
// depends on them, so the reads are not optimised away.
std::uint64_t stream_read(const std::uint8_t* data, std::size_t bytes) {
  const std::uint64_t* words = reinterpret_cast<const std::uint64_t*>(data);
  std::uint64_t a = 0, b = 0, c = 0, e = 0;
  const std::size_t count = bytes / 8;
  for (std::size_t i = 0; i + 4 <= count; i += 4) {
    if (i % 8 == 0) norvex::quantizer::scan::first_pass_prefetch(data + 8 * i);
    a ^= words[i];
    b ^= words[i + 1];
    c ^= words[i + 2];
    e ^= words[i + 3];
  }
  return a ^ b ^ c ^ e;
}

template <typename Fn>
double best_seconds(Fn&& fn, int repeats = kRepeats) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const double start = thread_seconds();
    fn();
    best = std::min(best, thread_seconds() - start);
  }
  return best;
}

namespace fp = norvex::quantizer::scan;

// A first-pass copy of the benchmark's records, as the engine holds it: per block of 32
// records the columns, then 32 gammas and 32 norms.
struct BlockCopy {
  std::size_t blocks_n = (kRecords + fp::kBlockRecords - 1) / fp::kBlockRecords;
  std::size_t stride = 0;
  std::uint8_t* blocks = nullptr;

  explicit BlockCopy(std::size_t column_bytes) : stride(column_bytes + 256) {
    blocks = static_cast<std::uint8_t*>(::operator new[](blocks_n * stride, std::align_val_t(64)));
    std::memset(blocks, 0, blocks_n * stride);
  }
  BlockCopy(const BlockCopy&) = delete;
  BlockCopy& operator=(const BlockCopy&) = delete;
  ~BlockCopy() { ::operator delete[](blocks, std::align_val_t(64)); }

  // Packs every block with pack_block(records, block) (records past the end null).
  template <typename PackBlock>
  void pack(const std::vector<std::uint8_t>& store, std::size_t slot, PackBlock&& pack_block) {
    for (std::size_t b = 0; b < blocks_n; ++b) {
      const std::uint8_t* recs[fp::kBlockRecords];
      for (std::size_t r = 0; r < fp::kBlockRecords; ++r) {
        const std::size_t s = b * fp::kBlockRecords + r;
        recs[r] = s < kRecords ? store.data() + s * slot : nullptr;
      }
      pack_block(recs, blocks + b * stride);
    }
  }

  void print_floor(double per) const {
    std::uint64_t sink = 0;
    const double s = best_seconds([&] { sink += stream_read(blocks, blocks_n * stride); });
    std::printf("  first pass: floor of the copy    %8.1f ns/record  %5.1f GB/s%s\n", s * per,
                blocks_n * stride / s / 1e9, sink == 42 ? " " : "");
  }
};

// The first-pass benchmarks' query: Gaussian, fixed seed.
std::vector<double> first_pass_query(std::size_t d) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> gauss;
  std::vector<double> query(d);
  for (double& v : query) v = gauss(rng);
  return query;
}

// Times `run(kernel)` with each level's kernel up to the one in force.
template <typename KernelFor, typename Run>
void time_levels(const char* label, KernelFor&& kernel_for, Run&& run, double per) {
  const SimdLevel in_force = norvex::simd_level();
  for (const SimdLevel level : norvex::available_simd_levels()) {
    if (level > in_force) break;
    const auto kernel = kernel_for(level);
    const double s = best_seconds([&] { run(kernel); }, level == SimdLevel::kScalar ? 2 : kRepeats);
    std::printf("  first pass, %-10s %-12s %8.1f ns/record  %7.2f ms/scan\n",
                norvex::simd_level_name(level), label, s * per, s * 1e3);
  }
}

// The integer first pass (b = 4): packing the block copy, and the pass over it at each level
// (the per-coordinate tables, then the pair tables of one query), next to the floor of reading
// the copy once.
void bench_first_pass(const ProdQuantizer& pq, const norvex::storage::CodeRecordLayout& layout,
                      const std::vector<std::uint8_t>& store, double per) {
  const std::size_t n = pq.n;
  BlockCopy copy(fp::first_pass_block_bytes(n));
  const double pack_s = best_seconds(
      [&] {
        copy.pack(store, layout.size(), [&](const std::uint8_t* const* recs, std::uint8_t* out) {
          fp::pack_first_pass_block(n, pq.b - 1, layout.mse_bytes, recs, out);
        });
      },
      3);
  std::printf("  first pass: packing the copy     %8.1f ns/record  (%zu bytes/record)\n",
              pack_s * per, copy.stride / fp::kBlockRecords);
  copy.print_floor(per);
  const std::vector<double> query = first_pass_query(pq.d);
  const auto lite = pq.prepare_ip_query_lite(query);
  const fp::FirstPassQuery fq =
      fp::FirstPassQuery::build(pq, lite.q_rot, lite.q_proj, lite.qjl_scale);
  std::uint64_t sink = 0;
  const double build_s = best_seconds([&] {
    for (int i = 0; i < 100; ++i) {
      sink += fp::FirstPassQuery::build(pq, lite.q_rot, lite.q_proj, lite.qjl_scale).tables[0];
    }
  });
  double qn = 0.0;
  for (double v : query) qn += v * v;
  std::printf(
      "  first pass: query tables %6.2f us; bound / |q|: %.2e + %.2e per unit of "
      "qjl_scale * gamma (%.2e at gamma 0.2)%s\n",
      build_s * 1e6 / 100, fq.bound_fixed / std::sqrt(qn), fq.bound_per_g / std::sqrt(qn),
      fq.bound(0.2f) / std::sqrt(qn), sink == 42 ? " " : "");
  std::vector<std::uint32_t> mse(copy.blocks_n * fp::kBlockRecords), sign(mse.size());
  time_levels(
      "kernel:", fp::first_pass_kernel_for,
      [&](fp::FirstPassKernel kernel) {
        kernel(fq.tables.data(), n, copy.blocks, copy.stride, copy.blocks_n, mse.data(),
               sign.data());
      },
      per);
  if (!fp::first_pass_batch_supports(pq)) return;
  const fp::FirstPassQuery fb =
      fp::FirstPassQuery::build_batch(pq, lite.q_rot, lite.q_proj, lite.qjl_scale);
  const std::uint8_t* tables[1] = {fb.tables.data()};
  time_levels(
      "pair kernel:", fp::first_pass_batch_kernel_for,
      [&](fp::FirstPassBatchKernel kernel) {
        for (std::size_t b = 0; b < copy.blocks_n; ++b) {
          kernel(tables, 1, n, copy.blocks + b * copy.stride, mse.data() + fp::kBlockRecords * b,
                 sign.data() + fp::kBlockRecords * b);
        }
      },
      per);
}

// The byte layout's first pass (b = 5 .. 9) at each level, next to the floor of its copy.
void bench_first_pass_bytes(const ProdQuantizer& pq,
                            const norvex::storage::CodeRecordLayout& layout,
                            const std::vector<std::uint8_t>& store, double per) {
  const std::size_t n = pq.n;
  BlockCopy copy(fp::first_pass_bytes_block_bytes(n));
  const fp::FirstPassLevels levels = fp::first_pass_levels(pq);
  copy.pack(store, layout.size(), [&](const std::uint8_t* const* recs, std::uint8_t* out) {
    fp::pack_first_pass_bytes_block(n, pq.b - 1, layout.mse_bytes, levels.bytes.data(), recs, out);
  });
  copy.print_floor(per);
  const auto lite = pq.prepare_ip_query_lite(first_pass_query(pq.d));
  const fp::FirstPassQuery fq =
      fp::FirstPassQuery::build_bytes(pq, lite.q_rot, lite.q_proj, lite.qjl_scale);
  std::vector<std::uint32_t> mse(copy.blocks_n * fp::kBlockRecords), sign(mse.size());
  time_levels(
      "kernel:", fp::first_pass_bytes_kernel_for,
      [&](fp::FirstPassKernel kernel) {
        kernel(fq.tables.data(), n, copy.blocks, copy.stride, copy.blocks_n, mse.data(),
               sign.data());
      },
      per);
}

void bench(std::size_t d, std::uint64_t bits) {
  const ProdQuantizer pq = ProdQuantizer::create(d, bits, 42, false);
  const norvex::storage::CodeRecordLayout layout{pq.packed_mse_bytes(), pq.qjl_bytes()};
  const norvex::quantizer::RecordLayout scan_layout = layout.scan_layout();
  const std::size_t m = layout.mse_bytes;
  const std::size_t q = layout.sign_bytes;
  const std::size_t slot = layout.size();
  std::mt19937_64 rng(99);
  std::vector<std::uint8_t> store(kRecords * slot);
  for (auto& b : store) b = static_cast<std::uint8_t>(rng());
  std::uniform_real_distribution<float> gamma_dist(0.05f, 0.5f);
  for (std::size_t i = 0; i < kRecords; ++i) {
    std::uint8_t* rec = store.data() + i * slot;
    const float gamma = gamma_dist(rng), norm = 1.0f;
    std::memcpy(rec + layout.gamma_offset(), &gamma, 4);
    std::memcpy(rec + layout.norm_offset(), &norm, 4);
    rec[layout.deleted_offset()] = 0;
    // Indices past the codebook cannot occur for w < 16; nothing to fix up.
  }
  std::normal_distribution<double> gauss;
  std::vector<double> query(d);
  for (double& v : query) v = gauss(rng);
  const auto prepared = pq.prepare_ip_query(query);
  const ScanQuery sq(pq, prepared, scan_layout);

  std::printf("d=%zu b=%llu: %zu records of %zu bytes (%.1f MB)\n", d,
              static_cast<unsigned long long>(bits), kRecords, slot, kRecords * slot / 1e6);
  const double per = 1e9 / static_cast<double>(kRecords);

  // Memory floor: read every byte once.
  std::uint64_t sink = 0;
  const double floor_s = best_seconds([&] { sink += stream_read(store.data(), store.size()); });
  std::printf("  memory floor (streaming read):   %8.1f ns/record  %7.2f ms/scan  %5.1f GB/s\n",
              floor_s * per, floor_s * 1e3, store.size() / floor_s / 1e9);

  std::vector<std::uint16_t> indices(pq.n);
  double dsink = 0;
  const std::size_t ref_count = kRecords / 10;
  const double ref_s = best_seconds(
      [&] {
        for (std::size_t i = 0; i < ref_count; ++i) {
          const std::uint8_t* rec = store.data() + i * slot;
          pq.unpack_mse_indices({rec, m}, indices);
          float gamma;
          std::memcpy(&gamma, rec + layout.gamma_offset(), 4);
          dsink += pq.score_ip_encoded(prepared, indices, {rec + m, q}, gamma);
        }
      },
      3);
  std::printf("  reference (unpack + score):      %8.1f ns/record  %7.2f ms/scan\n",
              ref_s * 1e9 / ref_count, ref_s * 1e9 / ref_count * kRecords / 1e6);

  std::vector<float> out(kRecords);
  std::vector<const std::uint8_t*> recs(kRecords);
  for (std::size_t i = 0; i < kRecords; ++i) recs[i] = store.data() + i * slot;
  const SimdLevel in_force = norvex::simd_level();
  for (const SimdLevel level : norvex::available_simd_levels()) {
    if (level > in_force) break;
    const norvex::ScopedSimdLevel forced(level);
    const ScanQuery at_level(pq, prepared, scan_layout);
    const double s = best_seconds([&] { at_level.score_records(recs, out); });
    std::printf("  fast scan, %-10s kernels:    %8.1f ns/record  %7.2f ms/scan\n",
                norvex::simd_level_name(level), s * per, s * 1e3);
  }
  const double range_s = best_seconds([&] { sq.score_range({store.data(), slot}, 0, out); });
  std::printf("  fast scan, score_range (best):   %8.1f ns/record  %7.2f ms/scan\n", range_s * per,
              range_s * 1e3);
  if (norvex::quantizer::scan::first_pass_supports(pq)) bench_first_pass(pq, layout, store, per);
  if (norvex::quantizer::scan::first_pass_bytes_supports(pq)) {
    bench_first_pass_bytes(pq, layout, store, per);
  }
  // Per-query set-up: the prepared query (with and without its n * k table), the scan query
  // (what a graph walk or a few-record check needs) and the tile tables it fills on first use
  // by a tile (the graph build makes a scan query per node it checks).
  {
    constexpr int kPrepares = 2000;
    const double prep_s = best_seconds([&] {
      for (int i = 0; i < kPrepares; ++i) dsink += pq.prepare_ip_query(query).qjl_scale;
    });
    const double lite_s = best_seconds([&] {
      for (int i = 0; i < kPrepares; ++i) dsink += pq.prepare_ip_query_lite(query).qjl_scale;
    });
    const double scan_s = best_seconds([&] {
      for (int i = 0; i < kPrepares; ++i) {
        dsink += ScanQuery(pq, prepared, scan_layout).has_one_record_kernel();
      }
    });
    const std::uint8_t* first = recs[0];
    float one_out = 0.0f;
    const double tiles_s = best_seconds([&] {
      for (int i = 0; i < kPrepares; ++i) {
        ScanQuery(pq, prepared, scan_layout).score_records({&first, 1}, {&one_out, 1});
        dsink += one_out;
      }
    });
    // The tile tables alone: less the scan query and one tile's scoring.
    const double tile_s = best_seconds([&] {
      for (int i = 0; i < kPrepares; ++i) {
        sq.score_records({&first, 1}, {&one_out, 1});
        dsink += one_out;
      }
    });
    std::printf(
        "  query set-up: prepare %6.2f us (without table %6.2f), scan query %6.2f us, tile "
        "tables %6.2f us\n",
        prep_s * 1e6 / kPrepares, lite_s * 1e6 / kPrepares, scan_s * 1e6 / kPrepares,
        (tiles_s - scan_s - tile_s) * 1e6 / kPrepares);
  }
  // A graph walk scores a node's few new neighbours at a time (score_few): groups of 5
  // records from one small cached block (the compute) and from random places (with misses).
  if (sq.has_one_record_kernel()) {
    constexpr std::size_t kGroup = 5;
    std::vector<const std::uint8_t*> picked(kRecords);
    std::uniform_int_distribution<std::size_t> any(0, kRecords - 1);
    for (const bool cached : {true, false}) {
      for (std::size_t i = 0; i < kRecords; ++i) picked[i] = recs[cached ? i % 512 : any(rng)];
      const double few_s = best_seconds([&] {
        for (std::size_t i = 0; i + kGroup <= kRecords; i += kGroup) {
          sq.score_few(std::span(picked).subspan(i, kGroup), std::span(out).subspan(i, kGroup));
        }
      });
      std::printf("  few records at a time, %-8s  %8.1f ns/record\n",
                  cached ? "cached:" : "random:", few_s * per);
    }
  }
  // Several queries per pass over the records.
  constexpr std::size_t kBatch = 8;
  std::vector<ScanQuery> batch;
  for (std::size_t j = 0; j < kBatch; ++j) {
    for (double& v : query) v = gauss(rng);
    batch.emplace_back(pq, pq.prepare_ip_query(query), scan_layout);
  }
  std::vector<const ScanQuery*> batch_ptrs;
  for (const ScanQuery& b : batch) batch_ptrs.push_back(&b);
  std::vector<float> batch_out(kBatch * kRecords);
  const double multi_s = best_seconds(
      [&] {
        ScanQuery::score_range_multi(batch_ptrs, {store.data(), slot}, 0, kRecords, batch_out);
      },
      3);
  std::printf("  fast scan, %zu queries per pass:   %8.1f ns/record/query %5.2f ms/query\n", kBatch,
              multi_s * per / kBatch, multi_s * 1e3 / kBatch);
  if (sink == 42 && dsink == 0.5) std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t bits = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--level" && i + 1 < argc) {
      const auto level = norvex::parse_simd_level(argv[++i]);
      if (!level || *level > norvex::cpu_simd_level()) {
        std::fprintf(stderr, "unknown level or above this CPU's (%s): %s\n",
                     norvex::simd_level_name(norvex::cpu_simd_level()), argv[i]);
        return 2;
      }
      norvex::set_simd_level(*level);
    } else {
      bits = std::strtoull(argv[i], nullptr, 10);
    }
  }
  std::printf("SIMD level: %s (CPU: %s)\n", norvex::simd_level_name(norvex::simd_level()),
              norvex::simd_level_name(norvex::cpu_simd_level()));
  for (std::size_t d : {128, 384, 768, 1536}) bench(d, bits);
}
