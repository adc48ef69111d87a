// Exhaustive search: score every candidate's code in place in the slot file against a query
// prepared once, keep the best in a bounded heap, rerank them with raw or reconstructed
// vectors, and return the best top_k with ids and metadata.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <vector>

#include "common/cpu.h"
#include "common/error.h"
#include "common/score_order.h"
#include "common/thread_pool.h"
#include "quantizer/scan/first_pass.h"
#include "quantizer/scan/scan.h"
#include "storage/engine/engine.h"
#include "storage/engine/filter.h"
#include "storage/engine/internal.h"
#include "storage/engine/similarity.h"

namespace norvex::storage::engine {

using namespace internal;

namespace {

// What the scan reads, fixed for one search.
struct ScanContext {
  const quantizer::ProdQuantizer* quantizer = nullptr;
  const quantizer::ScanQuery* scan = nullptr;  // ip and cosine
  std::span<const double> query;               // l2
  DistanceMetric metric = DistanceMetric::kIp;
  double query_norm = 0.0;
  const std::uint8_t* records = nullptr;  // the codes mapping
  std::size_t record_size = 0;
  CodeRecordLayout layout;
};

// The scoring loop: out[i] = the code score of slots[i], read straight from the mapping.
// `code_scores` is the caller's scratch of slots.size() floats (ip and cosine); `rebuilt` its
// scratch of d values (l2).
void score_code_records(const ScanContext& ctx, std::span<const std::uint32_t> slots,
                        std::span<double> out, std::span<float> code_scores,
                        std::span<double> rebuilt) {
  const quantizer::ProdQuantizer& q = *ctx.quantizer;
  if (ctx.metric != DistanceMetric::kL2) {
    // The fast scan gives score_ip_encoded's value up to float rounding (quantizer/scan/scan.h).
    ctx.scan->score_slots({ctx.records, ctx.record_size}, slots, code_scores);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const std::uint8_t* rec = ctx.records + static_cast<std::size_t>(slots[i]) * ctx.record_size;
      out[i] = filter::finish_code_score(ctx.metric, code_scores[i], ctx.layout.norm(rec),
                                         ctx.query_norm);
    }
    return;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::uint8_t* rec = ctx.records + static_cast<std::size_t>(slots[i]) * ctx.record_size;
    out[i] = filter::l2_code_score(q, rec, ctx.layout, ctx.query, rebuilt);
  }
}

// Below this many slots the first pass is not worth its set-up.
constexpr std::size_t kFirstPassMinSlots = 1024;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The range [lower, upper] of a record's final score, from its approximate code score and the
// bound on its distance from the code score (the metric's finish is monotone in the code
// score).
inline void score_range(const ScanContext& ctx, double approx, double bound, float norm,
                        double& lower, double& upper) {
  const double a = filter::finish_code_score(ctx.metric, approx - bound, norm, ctx.query_norm);
  const double b = filter::finish_code_score(ctx.metric, approx + bound, norm, ctx.query_norm);
  if (std::isnan(a) || std::isnan(b)) {
    lower = -kInfinity;  // a damaged record: always scored
    upper = kInfinity;
  } else {
    lower = std::min(a, b);
    upper = std::max(a, b);
  }
}

// The first pass bounds each record's final score: its code score lies within the query's
// bound of its approximate score, so its final score lies within [lower, upper] (the metric's
// finish is monotone in the code score). The keep-th largest lower bound L is at most the
// keep-th best final score, so every record that ranks (ties included) has upper >= L: those
// records survive to an exact code score.
//
// The slots are scanned in lanes, one per worker, each taking the next piece of blocks as it
// comes free (a lane that starts late or runs slower takes fewer). A lane keeps a record when its
// upper bound reaches the lane's keep-th largest lower bound so far, never above the keep-th
// largest over all slots; the survivors are then the kept records whose upper bound reaches the
// latter. A record a lane passes over has an upper bound, and so a lower bound, below that
// threshold: it is neither a survivor nor among the keep largest lower bounds. So the survivors do
// not depend on the lanes or on which pieces each took.

// A lane's state for one query: the largest lower bounds seen (a min-heap of at most `keep`)
// and the records whose upper bound reached the lane's running threshold.
struct LaneBounds {
  std::vector<double> heap;
  std::vector<std::pair<std::size_t, double>> candidates;  // (position, upper)
};

constexpr std::size_t kRecords = quantizer::scan::kBlockRecords;

// Positions of each block's slots in the list: run[b] .. run[b + 1]. Nullopt where the list is
// not ascending (each block's slots are then no run) or so sparse (a selective filter) that
// scoring its slots directly is cheaper. `every_slot`: the list is 0, 1, 2, ... (a search
// without a filter or deletes), whose runs are whole blocks, found without reading it.
std::optional<std::vector<std::size_t>> block_runs(std::span<const std::uint32_t> slots,
                                                   std::size_t block_count, bool every_slot) {
  std::vector<std::size_t> run(block_count + 1);
  const std::size_t whole = (slots.size() + kRecords - 1) / kRecords;
  if (every_slot && whole <= block_count && slots.size() * 4 >= whole * kRecords) {
    for (std::size_t b = 0; b <= block_count; ++b) run[b] = std::min(b * kRecords, slots.size());
    return run;
  }
  // One pass: a block's run starts at its first slot; the blocks without slots before it get
  // empty runs there.
  std::size_t next_block = 0;
  std::size_t wanted_count = 0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i > 0 && slots[i] <= slots[i - 1]) return std::nullopt;
    const std::size_t b = slots[i] / kRecords;
    if (b >= next_block) {
      if (b >= block_count) return std::nullopt;
      for (; next_block <= b; ++next_block) run[next_block] = i;
      ++wanted_count;
    }
  }
  for (; next_block <= block_count; ++next_block) run[next_block] = slots.size();
  if (slots.size() * 4 < wanted_count * kRecords) return std::nullopt;
  return run;
}

// What the bounds of one block's records share between queries: G = qjl_scale * gamma as
// FirstPassQuery::approximate forms it (0 for gamma 0, which gives its scalar-part-only score
// and bound), |G|, the norms, and whether the quick test below is not valid for the block (a
// negative or NaN norm).
struct BlockFactors {
  double g[kRecords];
  double abs_g[kRecords];
  double norm[kRecords];
  bool full_path = false;

  BlockFactors(const float* gammas, const float* norms, float qjl_scale) {
    for (std::size_t r = 0; r < kRecords; ++r) {
      g[r] = gammas[r] == 0.0f ? 0.0 : static_cast<double>(qjl_scale * gammas[r]);
      abs_g[r] = std::abs(g[r]);
      norm[r] = norms[r];
      full_path = full_path || !(norms[r] >= 0.0f);
    }
  }
};

// Bounds the slots of block b (positions run[b] .. run[b + 1]) for one query from their
// first-pass sums, into the lane's state.
void bound_block(const ScanContext& ctx, const quantizer::scan::FirstPassQuery& fp,
                 const CodeBlocks::View& view, std::size_t b, const BlockFactors& f,
                 const std::uint32_t* mse, const std::uint32_t* sign,
                 std::span<const std::uint32_t> slots, const std::vector<std::size_t>& run,
                 std::uint64_t keep, LaneBounds& pb) {
  const float* gammas = view.gammas(b);
  const float* norms = view.norms(b);
  // Most records are out at once: an upper bound of their final score (the bound's slack
  // covers rounding in another order) lies below the threshold. A NaN, or a negative norm,
  // sends the block down the full path.
  double quick[kRecords];
  bool quick_valid = !f.full_path;
  if (quick_valid) {
    const double base = fp.mse_base + fp.bound_fixed;
    const double mse_step = fp.mse_step;
    const double sign_base = fp.sign_base;
    const double sign_step = fp.sign_step;
    const double per_g = fp.bound_per_g;
    const double inv_query_norm = ctx.query_norm > 0.0 ? 1.0 / ctx.query_norm : 0.0;
    const bool ip = ctx.metric == DistanceMetric::kIp;
    // Plain loops without branches, so that they vectorize.
    bool nan = false;
    double high = -kInfinity;
    for (std::size_t r = 0; r < kRecords; ++r) {
      quick[r] = base + mse_step * static_cast<std::int32_t>(mse[r]) +
                 f.g[r] * (sign_base + sign_step * static_cast<std::int32_t>(sign[r])) +
                 f.abs_g[r] * per_g;
    }
    for (std::size_t r = 0; r < kRecords; ++r) {
      quick[r] *= ip ? f.norm[r] : inv_query_norm;
      nan |= quick[r] != quick[r];
      high = std::max(high, quick[r]);
    }
    quick_valid = !nan;
    if (quick_valid && pb.heap.size() == keep && high < pb.heap.front()) return;
  }
  // Record r of the block at position i of the slots: bounded and kept or not.
  const auto consider = [&](std::size_t i, std::size_t r) {
    const bool full = pb.heap.size() == keep;
    double lower = 0.0;
    double upper = 0.0;
    score_range(ctx, fp.approximate(mse[r], sign[r], gammas[r]), fp.bound(gammas[r]), norms[r],
                lower, upper);
    if (!full || upper >= pb.heap.front()) pb.candidates.emplace_back(i, upper);
    if (!full) {
      pb.heap.push_back(lower);
      std::push_heap(pb.heap.begin(), pb.heap.end(), std::greater<double>());
    } else if (lower > pb.heap.front()) {
      std::pop_heap(pb.heap.begin(), pb.heap.end(), std::greater<double>());
      pb.heap.back() = lower;
      std::push_heap(pb.heap.begin(), pb.heap.end(), std::greater<double>());
    }
  };
  if (quick_valid && pb.heap.size() == keep && run[b + 1] - run[b] == kRecords) {
    // Every record of the block is a slot (position run[b] + r): visit those at or above the
    // threshold (it only rises meanwhile, so none is missed).
    const double threshold = pb.heap.front();
    std::uint32_t above = 0;
    for (std::size_t r = 0; r < kRecords; ++r) {
      above |= static_cast<std::uint32_t>(quick[r] >= threshold) << r;
    }
    for (; above != 0; above &= above - 1) {
      const auto r = static_cast<std::size_t>(std::countr_zero(above));
      if (quick[r] >= pb.heap.front()) consider(run[b] + r, r);
    }
    return;
  }
  for (std::size_t i = run[b]; i < run[b + 1]; ++i) {
    const std::size_t r = slots[i] % kRecords;
    if (quick_valid && pb.heap.size() == keep && quick[r] < pb.heap.front()) continue;
    consider(i, r);
  }
}

// Blocks per piece of a first pass: a lane takes whole pieces. 1024 records, about 35 us on
// AVX2 at d = 768: the lane that ends last waits less than with 64 blocks, and 16 cost more
// in pieces than they saved.
constexpr std::size_t kFirstPassGrain = 32;

// Runs `piece(lane, p)` over the pieces of `block_count` blocks, in lanes: one on the calling
// thread up to kParallelScanThreshold slots, else one per worker. Returns the lane count.
template <typename Piece>
std::size_t run_lanes(std::size_t block_count, std::size_t slot_count, Piece&& piece) {
  const std::size_t pieces = (block_count + kFirstPassGrain - 1) / kFirstPassGrain;
  const std::size_t lanes = slot_count <= kParallelScanThreshold
                                ? 1
                                : std::max<std::size_t>(1, std::min(pieces, parallel_threads()));
  if (lanes == 1) {
    for (std::size_t p = 0; p < pieces; ++p) piece(0, p);
    return 1;
  }
  std::atomic<std::size_t> next{0};
  parallel_for(lanes, 1, [&](std::size_t l) {
    for (std::size_t p = next++; p < pieces; p = next++) piece(l, p);
  });
  return lanes;
}

// One query's survivors from its lanes' states, in ascending position; nullopt when the pass
// cannot prune (a keep-th lower bound of minus infinity).
std::optional<std::vector<std::size_t>> lane_survivors(const std::vector<const LaneBounds*>& lanes,
                                                       std::uint64_t keep) {
  // The keep-th largest lower bound over all slots is among the lanes' largest.
  std::vector<double> lowers;
  for (const LaneBounds* lane : lanes) {
    lowers.insert(lowers.end(), lane->heap.begin(), lane->heap.end());
  }
  NVX_CHECK(lowers.size() >= keep, "first pass lanes hold fewer than keep lower bounds");
  std::nth_element(lowers.begin(), lowers.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                   lowers.end(), std::greater<double>());
  const double threshold = lowers[keep - 1];
  if (threshold == -kInfinity) return std::nullopt;
  std::vector<std::size_t> survivors;
  for (const LaneBounds* lane : lanes) {
    for (const auto& [position, upper] : lane->candidates) {
      if (upper >= threshold) survivors.push_back(position);
    }
  }
  std::sort(survivors.begin(), survivors.end());
  return survivors;
}

// Survivors per task when the pool scores them.
constexpr std::size_t kSurvivorChunk = 128;

// Blocks a single query's pass sums before it bounds them (their sums stay in L1).
constexpr std::size_t kFirstPassChunk = 16;

// The first pass of one query: the positions (into `slots`, ascending) of every record whose
// code score may rank among the best `keep`. Nullopt when the first pass does not apply or
// cannot prune: every slot is then scored.
std::optional<std::vector<std::size_t>> first_pass_survivors(
    const ScanContext& ctx, const CodeBlocks& code_blocks, const LiveCodesFile& codes,
    const quantizer::PreparedIpQueryLite& prepared, std::span<const std::uint32_t> slots,
    bool every_slot, std::uint64_t keep) {
  if (!quantizer::scan::first_pass_enabled() || slots.size() < kFirstPassMinSlots ||
      slots.size() <= keep) {
    return std::nullopt;
  }
  const bool bytes = code_blocks.byte_layout();
  const quantizer::scan::FirstPassQuery fp =
      bytes ? quantizer::scan::FirstPassQuery::build_bytes(*ctx.quantizer, prepared.q_rot,
                                                           prepared.q_proj, prepared.qjl_scale)
            : quantizer::scan::FirstPassQuery::build(*ctx.quantizer, prepared.q_rot,
                                                     prepared.q_proj, prepared.qjl_scale);
  if (!std::isfinite(fp.bound_fixed) || !std::isfinite(fp.bound_per_g)) return std::nullopt;
  const CodeBlocks::View view = code_blocks.sync(codes);
  const std::optional<std::vector<std::size_t>> runs =
      block_runs(slots, view.block_count, every_slot);
  if (!runs) return std::nullopt;
  const std::vector<std::size_t>& run = *runs;

  const quantizer::scan::FirstPassKernel kernel =
      bytes ? quantizer::scan::first_pass_bytes_kernel_for(simd_level())
            : quantizer::scan::first_pass_kernel_for(simd_level());
  std::vector<LaneBounds> bounds(std::max<std::size_t>(1, parallel_threads()));
  const std::size_t lanes =
      run_lanes(view.block_count, slots.size(), [&](std::size_t l, std::size_t p) {
        std::uint32_t mse_sums[kFirstPassChunk * kRecords];
        std::uint32_t sign_sums[kFirstPassChunk * kRecords];
        const std::size_t last = std::min(view.block_count, (p + 1) * kFirstPassGrain);
        for (std::size_t c0 = p * kFirstPassGrain; c0 < last; c0 += kFirstPassChunk) {
          const std::size_t c1 = std::min(last, c0 + kFirstPassChunk);
          // Runs of wanted blocks, one kernel call each.
          for (std::size_t b = c0; b < c1;) {
            if (run[b] == run[b + 1]) {
              ++b;
              continue;
            }
            std::size_t e = b + 1;
            while (e < c1 && run[e] != run[e + 1]) ++e;
            kernel(fp.tables.data(), fp.n, view.blocks + b * view.stride, view.stride, e - b,
                   mse_sums + (b - c0) * kRecords, sign_sums + (b - c0) * kRecords);
            for (; b < e; ++b) {
              const BlockFactors f(view.gammas(b), view.norms(b), fp.qjl_scale);
              bound_block(ctx, fp, view, b, f, mse_sums + (b - c0) * kRecords,
                          sign_sums + (b - c0) * kRecords, slots, run, keep, bounds[l]);
            }
          }
        }
      });
  std::vector<const LaneBounds*> used;
  for (std::size_t l = 0; l < lanes; ++l) used.push_back(&bounds[l]);
  return lane_survivors(used, keep);
}

// Scores on the calling thread up to `parallel_above` slots; above, in chunks of `chunk` on
// the worker pool. Every score depends on its slot alone, so both give the same list.
std::vector<double> score_all(const ScanContext& ctx, std::span<const std::uint32_t> slots,
                              std::size_t parallel_above = kParallelScanThreshold,
                              std::size_t chunk = kScanChunk) {
  std::vector<double> scores(slots.size());
  const std::size_t d = ctx.query.size();
  if (slots.size() <= parallel_above) {
    std::vector<double> rebuilt(ctx.metric == DistanceMetric::kL2 ? d : 0);
    std::vector<float> code_scores(slots.size());
    score_code_records(ctx, slots, scores, code_scores, rebuilt);
    return scores;
  }
  const std::size_t chunks = (slots.size() + chunk - 1) / chunk;
  parallel_for(chunks, 1, [&](std::size_t c) {
    const std::size_t begin = c * chunk;
    const std::size_t len = std::min(chunk, slots.size() - begin);
    std::vector<double> rebuilt(ctx.metric == DistanceMetric::kL2 ? d : 0);
    std::vector<float> code_scores(len);
    score_code_records(ctx, slots.subspan(begin, len), std::span(scores).subspan(begin, len),
                       code_scores, rebuilt);
  });
  return scores;
}

struct Candidate {
  double score = 0.0;
  std::uint32_t slot = 0;
  std::size_t position = 0;  // in the scanned list: the tie rule prefers earlier slots
};

bool better(const Candidate& a, const Candidate& b) {
  const double ka = rank_key(a.score);
  const double kb = rank_key(b.score);
  if (ka != kb) return ka > kb;
  return a.position < b.position;
}

// The best `keep` candidates, best first. The heap's front is its worst member.
// `positions[i]` is slot i's position in the list the search scans (empty: i itself), which
// breaks ties.
std::vector<Candidate> select_best(std::span<const std::uint32_t> slots,
                                   std::span<const double> scores, std::uint64_t keep,
                                   std::span<const std::size_t> positions = {}) {
  std::vector<Candidate> heap;
  heap.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(keep, slots.size())));
  // Once the heap is full, a score must beat its worst key outright: on a tie the later
  // position loses. Most scores fail this one comparison.
  bool full = false;
  double worst = 0.0;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (full && !(rank_key(scores[i]) > worst)) continue;
    Candidate c{scores[i], slots[i], positions.empty() ? i : positions[i]};
    if (heap.size() < keep) {
      heap.push_back(c);
      std::push_heap(heap.begin(), heap.end(), better);
    } else {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = c;
      std::push_heap(heap.begin(), heap.end(), better);
    }
    full = heap.size() == keep;
    if (full) worst = rank_key(heap.front().score);
  }
  std::sort(heap.begin(), heap.end(), better);
  return heap;
}

double norm_of(std::span<const double> query) {
  double sum = 0.0;
  for (double x : query) sum += x * x;
  return std::sqrt(sum);
}

// One query's scan: its prepared query and fast-scan query (ip and cosine) and the context
// that points at them (so it stays where it is built).
struct QueryScan {
  std::optional<quantizer::PreparedIpQueryLite> prepared;
  std::optional<quantizer::ScanQuery> scan;
  ScanContext ctx;

  QueryScan(const quantizer::ProdQuantizer& quantizer, DistanceMetric metric,
            const CodeRecordLayout& layout, const std::uint8_t* records,
            std::span<const double> query) {
    ctx.quantizer = &quantizer;
    if (metric != DistanceMetric::kL2) {
      prepared.emplace(quantizer.prepare_ip_query_lite(query));
      scan.emplace(quantizer, *prepared, layout.scan_layout());
      ctx.scan = &*scan;
    }
    ctx.query = query;
    ctx.metric = metric;
    ctx.query_norm = norm_of(query);
    ctx.records = records;
    ctx.record_size = layout.size();
    ctx.layout = layout;
  }
  QueryScan(const QueryScan&) = delete;
  QueryScan& operator=(const QueryScan&) = delete;
};

// Queries whose tables a batch's first pass runs over each block: their tables (20 KB each at
// n = 1024) and a chunk of blocks stay in L2 together.
constexpr std::size_t kBatchQueryGroup = 32;
// Blocks a batch's first pass reads once per query group (256 KB at n = 1024).
constexpr std::size_t kBatchBlockChunk = 16;

// The first pass of several queries in one pass over the blocks: for each query, what
// first_pass_survivors gives with the batch pass's tables and bound (FirstPassQuery::
// build_batch), or nullopt where the pass does not apply. Each block is read once per group of
// queries while it is in cache. The quantizer has batch tables (first_pass_batch_supports).
std::vector<std::optional<std::vector<std::size_t>>> first_pass_survivors_batch(
    std::span<const QueryScan* const> scans, const CodeBlocks& code_blocks,
    const LiveCodesFile& codes, std::span<const std::uint32_t> slots, bool every_slot,
    std::uint64_t keep) {
  std::vector<std::optional<std::vector<std::size_t>>> out(scans.size());
  if (!quantizer::scan::first_pass_enabled() || slots.size() < kFirstPassMinSlots ||
      slots.size() <= keep || scans.empty()) {
    return out;
  }
  const quantizer::ProdQuantizer& quantizer = *scans[0]->ctx.quantizer;
  const CodeBlocks::View view = code_blocks.sync(codes);
  const std::optional<std::vector<std::size_t>> runs =
      block_runs(slots, view.block_count, every_slot);
  if (!runs) return out;
  const std::vector<std::size_t>& run = *runs;

  // The queries the pass applies to, with their tables.
  std::vector<std::size_t> active;
  std::vector<quantizer::scan::FirstPassQuery> fps;
  for (std::size_t j = 0; j < scans.size(); ++j) {
    const quantizer::PreparedIpQueryLite& p = *scans[j]->prepared;
    quantizer::scan::FirstPassQuery fp =
        quantizer::scan::FirstPassQuery::build_batch(quantizer, p.q_rot, p.q_proj, p.qjl_scale);
    if (!std::isfinite(fp.bound_fixed) || !std::isfinite(fp.bound_per_g)) continue;
    active.push_back(j);
    fps.push_back(std::move(fp));
  }
  if (active.empty()) return out;
  const float qjl_scale = fps[0].qjl_scale;
  for (const auto& fp : fps) {
    NVX_CHECK(fp.qjl_scale == qjl_scale, "queries of one batch must share a quantizer");
  }
  std::vector<const std::uint8_t*> table_ptrs(active.size());
  for (std::size_t a = 0; a < active.size(); ++a) table_ptrs[a] = fps[a].tables.data();

  const quantizer::scan::FirstPassBatchKernel kernel =
      quantizer::scan::first_pass_batch_kernel_for(simd_level());
  const std::size_t n = quantizer.n;
  std::vector<std::vector<LaneBounds>> bounds(std::max<std::size_t>(1, parallel_threads()),
                                              std::vector<LaneBounds>(active.size()));
  const std::size_t lanes =
      run_lanes(view.block_count, slots.size(), [&](std::size_t l, std::size_t p) {
        std::vector<std::uint32_t> mse_sums(kRecords * kBatchQueryGroup);
        std::vector<std::uint32_t> sign_sums(kRecords * kBatchQueryGroup);
        const std::size_t last = std::min(view.block_count, (p + 1) * kFirstPassGrain);
        for (std::size_t c0 = p * kFirstPassGrain; c0 < last; c0 += kBatchBlockChunk) {
          const std::size_t c1 = std::min(last, c0 + kBatchBlockChunk);
          for (std::size_t g0 = 0; g0 < active.size(); g0 += kBatchQueryGroup) {
            const std::size_t g1 = std::min(active.size(), g0 + kBatchQueryGroup);
            for (std::size_t b = c0; b < c1; ++b) {
              if (run[b] == run[b + 1]) continue;
              kernel(table_ptrs.data() + g0, g1 - g0, n, view.blocks + b * view.stride,
                     mse_sums.data(), sign_sums.data());
              const BlockFactors f(view.gammas(b), view.norms(b), qjl_scale);
              for (std::size_t a = g0; a < g1; ++a) {
                bound_block(scans[active[a]]->ctx, fps[a], view, b, f,
                            mse_sums.data() + kRecords * (a - g0),
                            sign_sums.data() + kRecords * (a - g0), slots, run, keep, bounds[l][a]);
              }
            }
          }
        }
      });
  std::vector<const LaneBounds*> used(lanes);
  for (std::size_t a = 0; a < active.size(); ++a) {
    for (std::size_t l = 0; l < lanes; ++l) used[l] = &bounds[l][a];
    out[active[a]] = lane_survivors(used, keep);
  }
  return out;
}

// Each query's first-pass survivors (ip and cosine). The batch pass's tables take fewer
// look-ups per coordinate, for one query too; widths without them (the byte layout, n not a
// multiple of 4) run each query's own pass over the copy, which still spares most exact scores.
std::vector<std::optional<std::vector<std::size_t>>> first_pass_each(
    std::span<const QueryScan* const> scans, const CodeBlocks& code_blocks,
    const LiveCodesFile& codes, std::span<const std::uint32_t> slots, bool every_slot,
    std::uint64_t keep) {
  if (!scans.empty() && quantizer::scan::first_pass_batch_supports(*scans[0]->ctx.quantizer)) {
    return first_pass_survivors_batch(scans, code_blocks, codes, slots, every_slot, keep);
  }
  std::vector<std::optional<std::vector<std::size_t>>> out(scans.size());
  for (std::size_t j = 0; j < scans.size(); ++j) {
    out[j] = first_pass_survivors(scans[j]->ctx, code_blocks, codes, *scans[j]->prepared, slots,
                                  every_slot, keep);
  }
  return out;
}

// The best `keep` of the slots by code score (only the survivors' scores when the first pass
// ran), reranked when asked, as results: the best top_k, best first.
std::vector<SearchResult> finish_search(const NorvaneEngine& engine, const ScanContext& ctx,
                                        std::span<const std::uint32_t> slots,
                                        const std::optional<std::vector<std::size_t>>& survivors,
                                        std::uint64_t keep, bool rerank, std::uint64_t top_k) {
  std::vector<Candidate> best;
  if (survivors) {
    std::vector<std::uint32_t> kept(survivors->size());
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = slots[(*survivors)[i]];
    // Survivors lie scattered over the codes: each costs a cache miss, worth sharing out
    // from a few hundred on, in small chunks that the threads share evenly.
    const std::vector<double> scores = score_all(ctx, kept, kSurvivorChunk * 2, kSurvivorChunk);
    best = select_best(kept, scores, keep, *survivors);
  } else {
    const std::vector<double> scores = score_all(ctx, slots);
    best = select_best(slots, scores, keep);
  }

  std::vector<std::uint32_t> best_slots(best.size());
  std::vector<double> best_scores(best.size());
  for (std::size_t i = 0; i < best.size(); ++i) {
    best_slots[i] = best[i].slot;
    best_scores[i] = best[i].score;
  }
  if (rerank) engine.rerank_scores(ctx.query, best_slots, best_scores);
  // Ids and metadata for the top_k only, not for every candidate kept for the rerank.
  std::vector<std::size_t> order(best.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rank_key(best_scores[a]) > rank_key(best_scores[b]);
  });
  if (order.size() > top_k) order.resize(static_cast<std::size_t>(top_k));
  std::vector<std::uint32_t> top_slots(order.size());
  std::vector<double> top_scores(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    top_slots[i] = best_slots[order[i]];
    top_scores[i] = best_scores[order[i]];
  }
  return engine.results_for(top_slots, top_scores);
}

}  // namespace

std::uint64_t NorvaneEngine::rescored_count(std::uint64_t top_k) const {
  return saturating_mul(rerank_factor_ == 0 ? 10 : rerank_factor_, top_k);
}

std::vector<SearchResult> NorvaneEngine::exhaustive_search_simd(
    std::span<const double> query, std::uint64_t top_k, const std::optional<PropertyMap>& filter,
    const std::vector<std::uint32_t>* candidates) const {
  if (query.size() != d_) {
    throw Error("query dimension mismatch: expected " + std::to_string(d_) + ", got " +
                std::to_string(query.size()));
  }
  if (top_k == 0) return {};
  const bool rerank = reranks();
  const std::uint64_t keep = rerank ? rescored_count(top_k) : top_k;

  const ScanSlots scanned = scan_slots(filter, candidates);
  const std::span<const std::uint32_t> slots = scanned.list;
  if (slots.empty()) return {};
  check_scan_slots(scanned);

  const QueryScan scan(*quantizer_, metric_, layout_, codes_->data(), query);
  // ip and cosine with codes of 2 .. 9 bits: an integer first pass picks the slots worth an
  // exact code score (l2 scores reconstructions, which its bound does not cover).
  std::optional<std::vector<std::size_t>> survivors;
  if (scan.prepared && code_blocks_) {
    const QueryScan* one[1] = {&scan};
    survivors = std::move(
        first_pass_each(one, *code_blocks_, *codes_, slots, scanned.every_slot(), keep)[0]);
  }
  return finish_search(*this, scan.ctx, slots, survivors, keep, rerank, top_k);
}

bool NorvaneEngine::reranks() const {
  // Without raw vectors an ip rerank scores each candidate's reconstruction, whose inner
  // product with the query is the code score itself (up to rounding): the same ranking, at
  // the cost of rebuilding 10 x top_k vectors. cosine divides by the reconstruction's length,
  // which the code score does not know, so it keeps the rerank.
  return rerank_ && (raw_vectors_ || metric_ != DistanceMetric::kIp);
}

void NorvaneEngine::check_scan_slots(const ScanSlots& slots) const {
  if (!codes_->is_mapped()) throw Error("mmap not initialized");
  // The largest, in a loop that vectorizes; 0, 1, 2, ... by its length.
  std::uint32_t largest = 0;
  if (slots.every_slot()) {
    largest = static_cast<std::uint32_t>(slots.list.size() - 1);
  } else {
    for (const std::uint32_t slot : slots.list) largest = std::max(largest, slot);
  }
  NVX_CHECK(slots.list.empty() || largest < codes_->len(),
            "search slot " + std::to_string(largest) + " out of range");
}

NorvaneEngine::ScanSlots NorvaneEngine::scan_slots(
    const std::optional<PropertyMap>& filter, const std::vector<std::uint32_t>* candidates) const {
  ScanSlots out;
  if (filter || candidates || !id_pool_.all_listed()) {
    out.owned = filter       ? filtered_slots(*filter, candidates)
                : candidates ? *candidates
                             : live_slots();
    out.list = out.owned;
    return out;
  }
  const std::size_t n = static_cast<std::size_t>(id_pool_.slot_count());
  {
    const std::lock_guard<std::mutex> lock(identity_mutex_);
    if (!identity_slots_ || identity_slots_->size() < n) {
      // Grown with room, so that inserts between searches do not rebuild it each time.
      const std::size_t room = std::min<std::size_t>(n + n / 4, std::size_t{1} << 32);
      auto grown = std::make_shared<std::vector<std::uint32_t>>(room);
      std::iota(grown->begin(), grown->end(), std::uint32_t{0});
      identity_slots_ = std::move(grown);
    }
    out.shared = identity_slots_;
  }
  out.list = std::span<const std::uint32_t>(*out.shared).first(n);
  return out;
}

std::vector<std::vector<SearchResult>> NorvaneEngine::exhaustive_search_batch(
    std::span<const std::vector<double>> queries, std::uint64_t top_k,
    const std::optional<PropertyMap>& filter) const {
  for (const std::vector<double>& query : queries) {
    if (query.size() != d_) {
      throw Error("query dimension mismatch: expected " + std::to_string(d_) + ", got " +
                  std::to_string(query.size()));
    }
  }
  std::vector<std::vector<SearchResult>> out(queries.size());
  if (top_k == 0 || queries.empty()) return out;
  const bool rerank = reranks();
  const std::uint64_t keep = rerank ? rescored_count(top_k) : top_k;

  const ScanSlots scanned = scan_slots(filter, nullptr);
  const std::span<const std::uint32_t> slots = scanned.list;
  if (slots.empty()) return out;
  check_scan_slots(scanned);

  std::vector<std::unique_ptr<QueryScan>> scans;
  scans.reserve(queries.size());
  for (const std::vector<double>& query : queries) {
    scans.push_back(
        std::make_unique<QueryScan>(*quantizer_, metric_, layout_, codes_->data(), query));
  }
  std::vector<std::optional<std::vector<std::size_t>>> survivors(queries.size());
  if (metric_ != DistanceMetric::kL2 && code_blocks_) {
    std::vector<const QueryScan*> scan_ptrs;
    for (const auto& scan : scans) scan_ptrs.push_back(scan.get());
    survivors =
        first_pass_each(scan_ptrs, *code_blocks_, *codes_, slots, scanned.every_slot(), keep);
  }
  for (std::size_t j = 0; j < queries.size(); ++j) {
    out[j] = finish_search(*this, scans[j]->ctx, slots, survivors[j], keep, rerank, top_k);
  }
  return out;
}

void NorvaneEngine::rerank_scores(std::span<const double> query,
                                  std::span<const std::uint32_t> slots,
                                  std::span<double> out) const {
  if (raw_vectors_) {
    score_raw_vectors(query, slots, out);
    return;
  }
  const std::vector<std::vector<double>> rebuilt = reconstruct_slots(slots);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    out[i] = filter::score_vectors_with_metric(metric_, query, rebuilt[i]);
  }
}

std::vector<std::vector<double>> NorvaneEngine::reconstruct_slots(
    std::span<const std::uint32_t> slots) const {
  std::vector<SlotCode> codes;
  codes.reserve(slots.size());
  std::vector<quantizer::ProdQuantizer::CodeView> views;
  views.reserve(slots.size());
  for (const std::uint32_t slot : slots) {
    codes.push_back(live_codes_at_slot(slot));
    views.push_back({codes.back().mse_indices, codes.back().qjl_bits, codes.back().gamma});
  }
  std::vector<std::vector<double>> rebuilt = quantizer_->dequantize_batch(views);
  NVX_CHECK(rebuilt.size() == slots.size(), "reconstruction count mismatch");
  for (std::size_t i = 0; i < slots.size(); ++i) {
    for (double& v : rebuilt[i]) v *= codes[i].norm;
  }
  return rebuilt;
}

std::vector<SearchResult> NorvaneEngine::results_for(std::span<const std::uint32_t> slots,
                                                     std::span<const double> scores) const {
  std::vector<SearchResult> results(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    results[i].id = std::string(id_pool_.id_of(slots[i]).value_or(""));
    results[i].score = scores[i];
    if (std::optional<VectorMetadata> m = metadata_->get(slots[i])) {
      results[i].metadata = std::move(*m);
    }
  }
  return results;
}

}  // namespace norvex::storage::engine
