// The graph index side of the engine: loading it, building it over the live vectors, and the
// single search entry that walks it when asked for and usable, else searches exhaustively.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>

#include "common/error.h"
#include "common/prefetch.h"
#include "common/score_order.h"
#include "quantizer/scan/scan.h"
#include "storage/engine/engine.h"
#include "storage/engine/filter.h"
#include "storage/engine/internal.h"
#include "storage/engine/rescore_bound.h"
#include "storage/engine/similarity.h"

namespace norvex::storage::engine {

using namespace internal;

namespace {

void sort_best_first(std::vector<SearchResult>& results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const SearchResult& a, const SearchResult& b) {
                     return rank_key(a.score) > rank_key(b.score);
                   });
}

std::size_t to_size(std::uint64_t v) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
}

// A walk collecting ef matches of a filter that m of N live vectors pass meets about ef * N / m
// nodes, while scoring the matches alone costs m: the filter is narrow, and its matches are
// scored directly (exactly, too), while m * m <= kGraphNarrowFilter * ef * N. Measured at
// 100000 x 128 with L = 128, the walk's rate grows with the share of matches (29 queries/s at
// 1%, 185 at 10%, 335 at 20%) and meets the scan of the matches (2041, 578, 332) near 20%:
// 20000^2 / (128 * 100000) = 31.
constexpr double kGraphNarrowFilter = 32.0;

// The least number of candidates a reranking graph search may rescore (see graph_search).
constexpr std::uint64_t kGraphRescoredAtLeast = 100;

bool narrow_filter(std::size_t matches, std::uint64_t live, std::uint64_t ef) {
  const double m = static_cast<double>(matches);
  return m * m <= kGraphNarrowFilter * static_cast<double>(ef) * static_cast<double>(live);
}

// fit_search_list_size: its sample, the recall it asks of the sample and its largest size.
// Recall on the indexed vectors themselves runs ahead of recall on new queries (a vector's
// node and its lists lead straight to its neighbours): on 100000 x 384 anisotropic vectors
// it was 0.92 at list size 256 and 0.96 at 512, where new queries found 0.85 and 0.945.
// Asking 0.97 of the sample keeps new queries above 0.95 there.
constexpr std::size_t kFitSamples = 200;
constexpr double kFitRecall = 0.97;
constexpr std::uint64_t kFitLargestList = 2048;

// The ids of `hits` other than `own`, at most k of them.
std::vector<std::string> others(const std::vector<SearchResult>& hits, const std::string& own,
                                std::size_t k) {
  std::vector<std::string> out;
  for (const SearchResult& h : hits) {
    if (h.id != own && out.size() < k) out.push_back(h.id);
  }
  return out;
}

void check_upper_beam(std::optional<std::uint64_t> upper_beam) {
  if (upper_beam && *upper_beam == 0) throw Error("ann_upper_beam must be at least 1");
}

}  // namespace

void NorvaneEngine::create_index_with_params(std::uint64_t max_degree,
                                             std::uint64_t ef_construction,
                                             std::uint64_t search_list_size, double alpha,
                                             std::uint64_t n_refinements, WorkControl* control,
                                             bool keep_on_write) {
  create_index_with_options(max_degree, ef_construction, search_list_size, alpha, n_refinements,
                            GraphBuildOptions{}, control, keep_on_write);
}

void NorvaneEngine::create_index_with_options(std::uint64_t max_degree,
                                              std::uint64_t ef_construction,
                                              std::uint64_t search_list_size, double alpha,
                                              std::uint64_t n_refinements,
                                              const GraphBuildOptions& options,
                                              WorkControl* control, bool keep_on_write) {
  check_writable();
  // alpha prunes every list and is stored in the manifest: NaN or infinity cannot be written
  // to JSON (the database would no longer open), and below 1 the rule drops the links that
  // keep the graph connected.
  if (!(alpha >= 1.0 && std::isfinite(alpha))) {
    throw Error("alpha must be a finite number of at least 1, got " + std::to_string(alpha));
  }
  // Without level-0 links no walk leaves its entry point.
  if (max_degree == 0) throw Error("max_degree must be at least 1");
  flush_wal_to_segment();
  if (keep_on_write &&
      extend_index(max_degree, ef_construction, search_list_size, alpha, options, control)) {
    return;
  }
  std::vector<std::pair<std::string, std::uint32_t>> live = id_pool_.iter_active();
  if (live.empty()) return;
  // Byte order: std::string compares its characters as unsigned char, a proper prefix first.
  std::stable_sort(live.begin(), live.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> slots(live.size());
  for (std::size_t i = 0; i < live.size(); ++i) slots[i] = live[i].second;
  live.clear();
  live.shrink_to_fit();
  if (control != nullptr) control->check();

  graph_->build(slots.size(), max_degree, ef_construction, n_refinements, alpha,
                graph_similarity(SlotFiles{quantizer_.get(), &*codes_, layout_,
                                           raw_vectors_ ? &*raw_vectors_ : nullptr, raw_precision_,
                                           metric_, manifest_.fast_mode, d_},
                                 slots),
                options, control);
  // The build read raw vectors through the mapping (a bulk pass); searches read them with
  // pread, so the pages it touched need not stay resident.
  if (raw_vectors_) raw_vectors_->release_pages();

  const std::uint64_t nodes = slots.size();
  index_ids_ = std::move(slots);
  manifest_.index_state =
      IndexState{max_degree, ef_construction, search_list_size, alpha, nodes, keep_on_write};
  index_ids_dirty_ = true;
  reset_kept_state();
  maybe_persist_state(true);
}

void NorvaneEngine::fit_search_list_size() {
  check_writable();
  if (!index_usable()) return;
  const std::size_t nodes = index_ids_.size();
  const std::size_t k = std::min<std::size_t>(10, nodes - 1);
  if (k == 0) return;
  // Nodes spread over the node order (the byte order of the ids), retired ones skipped.
  const std::size_t samples = std::min(kFitSamples, nodes);
  std::vector<std::string> ids;
  for (std::size_t s = 0; s < samples; ++s) {
    const std::uint32_t slot = index_ids_[s * nodes / samples];
    if (slot == kRetiredNode) continue;
    if (std::optional<std::string_view> id = id_pool_.id_of(slot)) ids.emplace_back(*id);
  }
  if (ids.empty()) return;
  std::vector<float> stored(ids.size() * d_);
  if (stored_vectors(ids, stored)) return;  // not live: nothing to measure
  std::vector<std::vector<double>> queries;
  queries.reserve(ids.size());
  for (std::size_t s = 0; s < ids.size(); ++s) {
    const std::span<const float> row(stored.data() + s * d_, d_);
    queries.push_back(searchable_query(std::vector<double>(row.begin(), row.end())));
  }
  const std::vector<std::vector<SearchResult>> exact =
      exhaustive_search_batch(queries, k + 1, std::nullopt);
  std::vector<std::vector<std::string>> truth(ids.size());
  for (std::size_t s = 0; s < ids.size(); ++s) truth[s] = others(exact[s], ids[s], k);

  IndexState& state = *manifest_.index_state;
  std::uint64_t list = std::max<std::uint64_t>(state.search_list_size, 1);
  const std::uint64_t largest =
      std::max<std::uint64_t>(list, std::min<std::uint64_t>(kFitLargestList, nodes));
  for (; list < largest; list = std::min(largest, list + (list + 1) / 2)) {
    std::size_t wanted = 0, found = 0;
    for (std::size_t s = 0; s < ids.size(); ++s) {
      const std::vector<std::string> hits =
          others(graph_search(queries[s], k + 1, std::nullopt, list), ids[s], k);
      wanted += truth[s].size();
      for (const std::string& id : hits) {
        found += std::find(truth[s].begin(), truth[s].end(), id) != truth[s].end();
      }
    }
    if (static_cast<double>(found) >= kFitRecall * static_cast<double>(wanted)) break;
  }
  if (list == state.search_list_size) return;
  state.search_list_size = list;
  maybe_persist_state(true);
}

std::vector<double> NorvaneEngine::searchable_query(std::span<const double> query) const {
  // A query must be a vector the database could store: the scoring works in 32-bit floats,
  // where a larger component or norm turns every score into NaN.
  (void)checked_vector(query, "query");
  std::vector<double> q(query.begin(), query.end());
  if (normalize_) {
    double sum = 0.0;
    for (double x : q) sum += x * x;
    const double norm = std::sqrt(sum);
    if (norm > 1e-10) {
      for (double& x : q) x /= norm;
    }
  }
  return q;
}

std::vector<SearchResult> NorvaneEngine::search_with_filter_and_ann(
    std::span<const double> query, std::uint64_t k, const std::optional<PropertyMap>& filter,
    std::optional<std::uint64_t> search_list_size, bool use_ann,
    std::optional<std::uint64_t> upper_beam) const {
  check_upper_beam(upper_beam);
  std::vector<double> q = searchable_query(query);
  if (k == 0 || id_pool_.live_count() == 0) return {};
  if (!use_ann || !index_usable()) return exhaustive_search_simd(q, k, filter, nullptr);
  return graph_search(q, k, filter,
                      search_list_size.value_or(manifest_.index_state->search_list_size),
                      upper_beam.value_or(0));
}

std::vector<std::vector<SearchResult>> NorvaneEngine::search_batch_with_filter_and_ann(
    std::span<const std::vector<double>> queries, std::uint64_t k,
    const std::optional<PropertyMap>& filter, std::optional<std::uint64_t> search_list_size,
    bool use_ann, std::optional<std::uint64_t> upper_beam) const {
  check_upper_beam(upper_beam);
  if (use_ann && index_usable()) {
    std::vector<std::vector<SearchResult>> out;
    out.reserve(queries.size());
    for (const std::vector<double>& query : queries) {
      out.push_back(
          search_with_filter_and_ann(query, k, filter, search_list_size, use_ann, upper_beam));
    }
    return out;
  }
  std::vector<std::vector<double>> normalized;
  normalized.reserve(queries.size());
  for (const std::vector<double>& query : queries) normalized.push_back(searchable_query(query));
  if (k == 0 || id_pool_.live_count() == 0) {
    return std::vector<std::vector<SearchResult>>(queries.size());
  }
  return exhaustive_search_batch(normalized, k, filter);
}

std::vector<SearchResult> NorvaneEngine::graph_search(const std::vector<double>& query,
                                                      std::uint64_t k,
                                                      const std::optional<PropertyMap>& filter,
                                                      std::uint64_t search_list_size,
                                                      std::uint64_t upper_beam) const {
  // The filter's slots come from the metadata indexes. A narrow one is answered by scoring
  // its slots alone: the walk would wander far to find enough of them (see
  // kGraphNarrowFilter).
  std::optional<SlotBitmap> allowed;
  if (filter) {
    allowed = matching_slots(*filter);
    const std::size_t matches = allowed->count();
    if (matches == 0) return {};
    if (narrow_filter(matches, id_pool_.live_count(), std::max(k, search_list_size))) {
      const std::vector<std::uint32_t> slots = slots_in(*allowed);
      return exhaustive_search_simd(query, k, std::nullopt, &slots);
    }
  }
  // The walk keeps the best max(k, L) nodes; with reranking the best of the nodes it scored
  // are rescored exactly (below). L sets how deep the walk goes, so it trades speed for
  // recall.
  const std::uint64_t ef = std::max(k, search_list_size);

  if (!codes_->is_mapped()) throw Error("mmap not initialized");
  // Cosine code scores divide by it, and the ip rescoring bound scales with it.
  const double query_norm =
      std::sqrt(std::inner_product(query.begin(), query.end(), query.begin(), 0.0));
  // Nodes are scored straight from their records in the mapping: inner product and cosine with
  // the fast scan (several records per pass), l2 from a reconstruction into a reused buffer.
  std::optional<quantizer::ScanQuery> scan;
  if (metric_ != DistanceMetric::kL2) {
    scan.emplace(*quantizer_, quantizer_->prepare_ip_query_lite(query), layout_.scan_layout());
  }
  const std::uint8_t* records = codes_->data();
  const std::uint64_t slot_limit = codes_->len();
  std::vector<const std::uint8_t*> recs;
  std::vector<float> code_scores;
  std::vector<double> rebuilt(metric_ == DistanceMetric::kL2 ? d_ : 0);
  const GraphManager::NodeScoresFn node_scores = [&](std::span<const std::uint32_t> nodes,
                                                     std::span<double> out) {
    recs.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::uint32_t slot = index_ids_[nodes[i]];
      NVX_CHECK(slot < slot_limit, "index slot " + std::to_string(slot) + " out of range");
      recs[i] = records + static_cast<std::size_t>(slot) * layout_.size();
    }
    // The scan's kernels fetch each record a few places ahead of the one they score; l2
    // reconstructs record by record, so its records are all asked for at once.
    const std::size_t ahead =
        metric_ == DistanceMetric::kL2 ? recs.size()
                                       : std::min(recs.size(), quantizer::ScanQuery::kFewAhead);
    for (std::size_t i = 0; i < ahead; ++i) prefetch_lines(recs[i], layout_.size());
    if (metric_ == DistanceMetric::kL2) {
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        out[i] = filter::l2_code_score(*quantizer_, recs[i], layout_, query, rebuilt);
      }
      return;
    }
    code_scores.resize(nodes.size());
    scan->score_few(recs, code_scores);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      out[i] =
          filter::finish_code_score(metric_, code_scores[i], layout_.norm(recs[i]), query_norm);
    }
  };
  GraphManager::AllowedFn passes;
  if (allowed) {
    passes = [&](std::uint32_t node) { return allowed->test(index_ids_[node]); };
  }
  const GraphManager::UpperScoring upper{
      query, [&](std::uint32_t node, std::span<double> out) -> std::pair<double, double> {
        const std::uint32_t slot = index_ids_[node];
        if (slot >= slot_limit) {  // retired: never scored
          std::fill(out.begin(), out.end(), 0.0);
          return {0.0, 0.0};
        }
        return filter::upper_vector(*quantizer_,
                                    records + static_cast<std::size_t>(slot) * layout_.size(),
                                    layout_, metric_, out);
      }};
  // With reranking the best `most` hits by code score are candidates for the exact rescoring
  // (below). Under ip and cosine with the sketch, the walk hands over up to `most` of the nodes
  // it scored, even beyond its ef best: the code score misorders near neighbours, and the
  // rescoring bound reads only the candidates that may still reach the top k.
  const std::uint64_t most =
      !rerank_ ? k : std::max<std::uint64_t>(rescored_count(k), kGraphRescoredAtLeast);
  const bool bounded = rerank_ && metric_ != DistanceMetric::kL2 && !manifest_.fast_mode;
  const GraphHits hits = graph_->search(to_size(bounded ? std::max(ef, most) : ef), to_size(ef),
                                        node_scores, passes, retired_, &upper, to_size(upper_beam));
  // A walk that reaches fewer than k of the nodes it may return (a graph cut apart by
  // damage, by retired nodes or built without a first-pass sample, or a filter whose matches
  // lie beyond the walk) would silently return too few hits: such a search is answered
  // exhaustively instead.
  if (hits.size() < k) {
    std::size_t reachable = index_ids_.size() - retired_count_;
    if (allowed) {
      reachable = 0;
      for (std::uint32_t node = 0; node < index_ids_.size(); ++node) {
        reachable += index_ids_[node] != kRetiredNode && passes(node);
      }
    }
    if (hits.size() < std::min<std::size_t>(to_size(k), reachable)) {
      if (!allowed) return exhaustive_search_simd(query, k, std::nullopt, nullptr);
      const std::vector<std::uint32_t> slots = slots_in(*allowed);
      return exhaustive_search_simd(query, k, std::nullopt, &slots);
    }
  }

  // With reranking the graph's results are rescored exactly before the best k are kept: the
  // code score orders candidates only roughly (under cosine it ignores the length of the
  // reconstruction altogether). Hits ranked below the best max(10 * k, kGraphRescoredAtLeast)
  // by code score hardly ever reach the top k: on both benchmark sets, recall@10 was the same
  // at every list size from 48 to 972 as when every hit was rescored. The floor keeps a small
  // k from leaning on the code order alone, which is coarse at low dimensions.
  std::vector<RescoredHit> found;
  if (bounded) {
    std::vector<RescoredHit> candidates(std::min(to_size(most), hits.size()));
    std::vector<double> spread(candidates.size());
    double unit = kRescoreBoundZ * std::sqrt(std::numbers::pi / 2.0) /
                  std::sqrt(static_cast<double>(quantizer_->n));
    if (metric_ == DistanceMetric::kIp) unit *= query_norm;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::uint32_t slot = index_ids_[hits[i].first];
      const std::uint8_t* rec = records + static_cast<std::size_t>(slot) * layout_.size();
      candidates[i] = {slot, hits[i].second};
      spread[i] =
          unit * layout_.gamma(rec) * (metric_ == DistanceMetric::kIp ? layout_.norm(rec) : 1.0f);
    }
    found = rescore_within_bound(candidates, spread, to_size(k),
                                 [&](std::span<const std::uint32_t> slots, std::span<double> out) {
                                   rerank_scores(query, slots, out);
                                 });
  } else {
    found.resize(std::min(to_size(most), hits.size()));
    for (std::size_t i = 0; i < found.size(); ++i) {
      found[i] = {index_ids_[hits[i].first], hits[i].second};
    }
    if (rerank_) {
      std::vector<std::uint32_t> slots(found.size());
      for (std::size_t i = 0; i < found.size(); ++i) slots[i] = found[i].slot;
      std::vector<double> exact(found.size());
      rerank_scores(query, slots, exact);
      for (std::size_t i = 0; i < found.size(); ++i) found[i].score = exact[i];
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const RescoredHit& a, const RescoredHit& b) {
    return rank_key(a.score) > rank_key(b.score);
  });
  if (found.size() > k) found.resize(to_size(k));

  std::vector<std::uint32_t> slots(found.size());
  std::vector<double> scores(found.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    slots[i] = found[i].slot;
    scores[i] = found[i].score;
  }
  std::vector<SearchResult> results = results_for(slots, scores);

  // Live vectors the graph does not hold are searched exhaustively and merged in.
  std::vector<std::uint32_t> outside = slots_outside_index();
  if (allowed) std::erase_if(outside, [&](std::uint32_t slot) { return !allowed->test(slot); });
  if (!outside.empty()) {
    std::vector<SearchResult> more = exhaustive_search_simd(query, k, std::nullopt, &outside);
    std::move(more.begin(), more.end(), std::back_inserter(results));
    sort_best_first(results);
    if (results.size() > k) results.resize(to_size(k));
  }
  return results;
}

}  // namespace norvex::storage::engine
