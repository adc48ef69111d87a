// Exhaustive search: score every candidate's code in place in the slot file against a query
// prepared once, keep the best in a bounded heap, rerank them with raw or reconstructed
// vectors, and return the best top_k with ids and metadata.
#include <algorithm>
#include <cmath>
#include <limits>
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
// Blocks per task of a parallel first pass.
constexpr std::size_t kFirstPassGrain = 16;

// Runs `fn(begin, end)` over [0, count) in pieces of `grain`, on the worker pool above
// kParallelScanThreshold items. Each piece writes its own outputs: the result is the same.
template <typename Fn>
void for_pieces(std::size_t count, std::size_t items, std::size_t grain, Fn&& fn) {
  if (items <= kParallelScanThreshold) {
    fn(std::size_t{0}, count);
    return;
  }
  parallel_for((count + grain - 1) / grain, 1,
               [&](std::size_t p) { fn(p * grain, std::min(count, (p + 1) * grain)); });
}

// The first pass: the positions (into `slots`, ascending) of every record whose code score may
// rank among the best `keep`. A record's code score lies within the query's bound of its
// approximate score, so its final score lies within [lower, upper] (the metric's finish is
// monotone in the code score); the keep-th largest lower bound L is at most the keep-th best
// final score, so every record that ranks (ties included) has upper >= L. Nullopt when the first
// pass does not apply or cannot prune: every slot is then scored.
std::optional<std::vector<std::size_t>> first_pass_survivors(
    const ScanContext& ctx, const CodeBlocks& code_blocks, const LiveCodesFile& codes,
    const quantizer::PreparedIpQueryLite& prepared, std::span<const std::uint32_t> slots,
    std::uint64_t keep) {
  if (!quantizer::scan::first_pass_enabled() || slots.size() < kFirstPassMinSlots ||
      slots.size() <= keep) {
    return std::nullopt;
  }
  const quantizer::scan::FirstPassQuery fp = quantizer::scan::FirstPassQuery::build(
      *ctx.quantizer, prepared.q_rot, prepared.q_proj, prepared.qjl_scale);
  if (!std::isfinite(fp.bound_fixed) || !std::isfinite(fp.bound_per_g)) return std::nullopt;
  const CodeBlocks::View view = code_blocks.sync(codes);
  constexpr std::size_t kRecords = quantizer::scan::kBlockRecords;
  // The blocks holding a slot of the list; a sparse list (a selective filter) is cheaper to
  // score directly.
  std::vector<std::uint8_t> wanted(view.block_count, 0);
  std::size_t wanted_count = 0;
  for (const std::uint32_t slot : slots) {
    std::uint8_t& w = wanted[slot / kRecords];
    wanted_count += w == 0;
    w = 1;
  }
  if (slots.size() * 4 < wanted_count * kRecords) return std::nullopt;

  const quantizer::scan::FirstPassKernel kernel =
      quantizer::scan::first_pass_kernel_for(simd_level());
  std::vector<std::uint32_t> mse_sums(view.block_count * kRecords);
  std::vector<std::uint32_t> sign_sums(view.block_count * kRecords);
  for_pieces(view.block_count, slots.size(), kFirstPassGrain,
             [&](std::size_t from, std::size_t to) {
               // Runs of wanted blocks, one kernel call each.
               for (std::size_t b = from; b < to;) {
                 if (!wanted[b]) {
                   ++b;
                   continue;
                 }
                 std::size_t e = b + 1;
                 while (e < to && wanted[e]) ++e;
                 kernel(fp.tables.data(), fp.n, view.blocks + b * view.stride, view.stride, e - b,
                        mse_sums.data() + b * kRecords, sign_sums.data() + b * kRecords);
                 b = e;
               }
             });

  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> lower(slots.size());
  std::vector<double> upper(slots.size());
  for_pieces(slots.size(), slots.size(), kScanChunk, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const std::size_t block = slots[i] / kRecords;
      const std::size_t r = slots[i] % kRecords;
      const std::size_t at = block * kRecords + r;
      const float gamma = view.gammas(block)[r];
      const float norm = view.norms(block)[r];
      const double approx = fp.approximate(mse_sums[at], sign_sums[at], gamma);
      const double bound = fp.bound(gamma);
      const double a = filter::finish_code_score(ctx.metric, approx - bound, norm, ctx.query_norm);
      const double b = filter::finish_code_score(ctx.metric, approx + bound, norm, ctx.query_norm);
      if (std::isnan(a) || std::isnan(b)) {
        lower[i] = -kInf;  // a damaged record: always scored
        upper[i] = kInf;
      } else {
        lower[i] = std::min(a, b);
        upper[i] = std::max(a, b);
      }
    }
  });
  // The keep-th largest lower bound: a min-heap of the largest; most bounds fail one
  // comparison with its top.
  std::vector<double> heap;
  heap.reserve(static_cast<std::size_t>(keep));
  for (const double v : lower) {
    if (heap.size() < keep) {
      heap.push_back(v);
      std::push_heap(heap.begin(), heap.end(), std::greater<double>());
    } else if (v > heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<double>());
      heap.back() = v;
      std::push_heap(heap.begin(), heap.end(), std::greater<double>());
    }
  }
  const double threshold = heap.front();
  if (threshold == -kInf) return std::nullopt;
  std::vector<std::size_t> survivors;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (upper[i] >= threshold) survivors.push_back(i);
  }
  return survivors;
}

// Scores on the calling thread up to kParallelScanThreshold slots; above, in chunks of
// kScanChunk on the worker pool. Every score depends on its slot alone, so both give the
// same list.
std::vector<double> score_all(const ScanContext& ctx, std::span<const std::uint32_t> slots) {
  std::vector<double> scores(slots.size());
  const std::size_t d = ctx.query.size();
  if (slots.size() <= kParallelScanThreshold) {
    std::vector<double> rebuilt(ctx.metric == DistanceMetric::kL2 ? d : 0);
    std::vector<float> code_scores(slots.size());
    score_code_records(ctx, slots, scores, code_scores, rebuilt);
    return scores;
  }
  const std::size_t chunks = (slots.size() + kScanChunk - 1) / kScanChunk;
  parallel_for(chunks, 1, [&](std::size_t c) {
    const std::size_t begin = c * kScanChunk;
    const std::size_t len = std::min(kScanChunk, slots.size() - begin);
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

}  // namespace

std::vector<SearchResult> NorvaneEngine::exhaustive_search_simd(
    std::span<const double> query, std::uint64_t top_k, const std::optional<PropertyMap>& filter,
    const std::vector<std::uint32_t>* candidates) const {
  if (query.size() != d_) {
    throw Error("query dimension mismatch: expected " + std::to_string(d_) + ", got " +
                std::to_string(query.size()));
  }
  if (top_k == 0) return {};
  // Without raw vectors an ip rerank scores each candidate's reconstruction, whose inner
  // product with the query is the code score itself (up to rounding): the same ranking, at
  // the cost of rebuilding 10 x top_k vectors. cosine divides by the reconstruction's length,
  // which the code score does not know, so it keeps the rerank.
  const bool rerank = rerank_ && (raw_vectors_ || metric_ != DistanceMetric::kIp);
  const std::uint64_t keep = rerank ? saturating_mul(10, top_k) : top_k;
  double query_norm = 0.0;
  for (double x : query) query_norm += x * x;
  query_norm = std::sqrt(query_norm);

  std::vector<std::uint32_t> slots = candidates ? *candidates : live_slots();
  if (filter) slots = filter_slots(std::move(slots), *filter);
  if (slots.empty()) return {};
  if (!codes_->is_mapped()) throw Error("mmap not initialized");
  for (std::uint32_t slot : slots) {
    NVX_CHECK(slot < codes_->len(), "search slot " + std::to_string(slot) + " out of range");
  }

  ScanContext ctx;
  ctx.quantizer = quantizer_.get();
  std::optional<quantizer::ScanQuery> scan;
  std::optional<quantizer::PreparedIpQueryLite> prepared;
  if (metric_ != DistanceMetric::kL2) {
    prepared.emplace(quantizer_->prepare_ip_query_lite(query));
    scan.emplace(*quantizer_, *prepared, layout_.scan_layout());
    ctx.scan = &*scan;
  }
  ctx.query = query;
  ctx.metric = metric_;
  ctx.query_norm = query_norm;
  ctx.records = codes_->data();
  ctx.record_size = layout_.size();
  ctx.layout = layout_;
  // ip and cosine with 4-bit codes: an integer first pass picks the slots worth an exact code
  // score (l2 scores reconstructions, which its bound does not cover).
  std::optional<std::vector<std::size_t>> survivors;
  if (prepared && code_blocks_) {
    survivors = first_pass_survivors(ctx, *code_blocks_, *codes_, *prepared, slots, keep);
  }
  std::vector<Candidate> best;
  if (survivors) {
    std::vector<std::uint32_t> kept(survivors->size());
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = slots[(*survivors)[i]];
    const std::vector<double> scores = score_all(ctx, kept);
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
  if (rerank) rerank_scores(query, best_slots, best_scores);
  std::vector<SearchResult> results = results_for(best_slots, best_scores);
  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) {
                     return rank_key(a.score) > rank_key(b.score);
                   });
  if (results.size() > top_k) results.resize(static_cast<std::size_t>(top_k));
  return results;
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
  MetadataStore::Entries metadata = metadata_->get_many(slots);
  std::vector<SearchResult> results(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    results[i].id = std::string(id_pool_.id_of(slots[i]).value_or(""));
    results[i].score = scores[i];
    if (auto it = metadata.find(slots[i]); it != metadata.end()) {
      results[i].metadata = std::move(it->second);
    }
  }
  return results;
}

}  // namespace norvex::storage::engine
