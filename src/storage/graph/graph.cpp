#include "storage/graph/graph.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <queue>

#include "common/coding.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/int8_dot.h"
#include "common/prefetch.h"
#include "common/score_order.h"
#include "common/thread_pool.h"
#include "storage/graph/build.h"
#include "storage/graph/extend.h"
#include "storage/graph/node_marks.h"
#include "storage/graph/scored.h"
#include "storage/graph/walk_hooks.h"

namespace norvex::storage {

using namespace graph_walk;

namespace {

std::atomic<std::size_t> upper_beam_in_force{kGraphUpperBeam};
std::atomic<std::size_t> flat_nodes_in_force{kGraphFlatNodes};
thread_local GraphWalkCounts* walk_counts = nullptr;

constexpr char kMagic[4] = {'N', 'V', 'G', '3'};
constexpr std::uint64_t kHeaderSize = 16;

std::string record_error(std::uint32_t node, const std::string& what) {
  return "corrupt graph record for node " + std::to_string(node) + ": " + what;
}

}  // namespace

// Row u holds upper node node_of[u]'s vector in 8 bits (UpperScoring): its score is about
// weight[u] * (query scale) * dot(query in 8 bits, row u) - offset[u].
//
// The top levels hold few nodes, and a beam of 32 scores most of them one list at a time:
// a search scores every node of flat_level and up (flat_nodes, at most graph_flat_nodes())
// in one pass instead, and walks only the levels below. flat_level is 0 when the graph has
// no upper levels.
struct GraphManager::UpperVectors {
  std::once_flag once;
  std::size_t dim = 0;
  std::vector<std::int8_t> rows;
  std::vector<double> weight;
  std::vector<double> offset;
  std::uint32_t flat_level = 0;
  std::vector<std::uint32_t> flat_nodes;

  const std::int8_t* row(std::uint32_t u) const { return rows.data() + std::size_t{u} * dim; }
};

// The upper levels in a numbering of their own: the entry point is 0, and the nodes its upper
// lists reach, directly or through others, follow in the order they are found. Node node_of[u]'s
// lists of levels 1.. are spans[first[u]..first[u + 1]), level l at first[u] + l - 1, each a
// range of `flat` holding upper numbers. A list that failed to decode is empty. Walking in
// these numbers keeps the walk's lookups in arrays as small as the upper levels. Built once,
// under `once`, by the first search after the file was mapped.
struct GraphManager::UpperLists {
  std::once_flag once;
  UpperVectors vectors;
  std::vector<std::uint32_t> node_of;
  std::vector<std::uint32_t> first;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  std::vector<std::uint32_t> flat;

  std::span<const std::uint32_t> list(std::uint32_t u, std::uint32_t level) const {
    const std::uint32_t at = first[u] + level - 1;
    if (at >= first[u + 1]) return {};
    return std::span(flat).subspan(spans[at].first, spans[at].second - spans[at].first);
  }
  // The highest level with lists of node node_of[u] (0 for a damaged record).
  std::uint32_t level_of(std::uint32_t u) const { return first[u + 1] - first[u]; }
};

GraphManager::GraphManager(std::shared_ptr<StorageBackend> backend, std::string dir)
    : dir_(std::move(dir)), path_(dir_ + "/" + kGraphFileName), backend_(std::move(backend)) {}

GraphManager::~GraphManager() = default;
GraphManager::GraphManager(GraphManager&& other) noexcept = default;
GraphManager& GraphManager::operator=(GraphManager&& other) noexcept = default;

GraphManager GraphManager::open(std::shared_ptr<StorageBackend> backend, const std::string& dir) {
  GraphManager manager(std::move(backend), dir);
  Bytes bytes;
  try {
    bytes = manager.backend_->read(kGraphFileName);
  } catch (const Error&) {
    return manager;  // no graph yet
  }
  create_dirs(dir);
  // When the backend root is this directory the file is already in place; rewriting it onto
  // itself could only tear it.
  if (manager.backend_->needs_mirror(kGraphFileName, manager.path_)) {
    write_file_atomic(manager.path_, bytes);
  }
  manager.map_file();
  return manager;
}

void GraphManager::map_file() {
  unload();
  mapping_ = MappedFile::map_read_only(path_);
  mapping_.advise_random();
  parse_layout();
}

void GraphManager::unload() {
  mapping_.reset();
  upper_.reset();
  node_offsets_.clear();
  node_count_ = 0;
  data_start_ = 0;
  entry_point_ = 0;
  max_level_ = 0;
}

void GraphManager::parse_layout() {
  node_offsets_.clear();
  node_count_ = 0;
  data_start_ = 0;
  entry_point_ = 0;
  max_level_ = 0;
  if (!mapping_.is_mapped()) return;
  const std::uint8_t* data = mapping_.data();
  const std::uint64_t size = mapping_.size();
  if (size < kHeaderSize || std::memcmp(data, kMagic, sizeof(kMagic)) != 0) return unload();
  const auto n = load_le<std::uint32_t>(data + 4);
  const auto entry = load_le<std::uint32_t>(data + 8);
  const auto max_level = load_le<std::uint32_t>(data + 12);
  const std::uint64_t data_start = kHeaderSize + 8 * (std::uint64_t{n} + 1);
  if (size < data_start) return unload();
  // Every record must lie inside the file, in order, so that no lookup can read outside it.
  std::vector<std::uint64_t> offsets(std::uint64_t{n} + 1);
  for (std::uint64_t i = 0; i <= n; ++i) {
    offsets[i] = load_le<std::uint64_t>(data + kHeaderSize + 8 * i);
    if (i == 0 ? offsets[i] != 0 : offsets[i] < offsets[i - 1]) return unload();
  }
  if (offsets[n] > size - data_start) return unload();
  if (max_level > kGraphMaxLevel || (n > 0 && entry >= n)) return unload();
  node_offsets_ = std::move(offsets);
  node_count_ = n;
  data_start_ = data_start;
  entry_point_ = entry;
  max_level_ = max_level;
  upper_ = std::make_unique<UpperLists>();
}

const GraphManager::UpperLists& GraphManager::upper_lists() const {
  UpperLists& upper = *upper_;
  std::call_once(upper.once, [&] {
    const auto n = static_cast<std::uint32_t>(node_count_);
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    // The nodes a walk can reach on the upper levels, numbered as they are found from the
    // entry point; only their records are read.
    std::vector<std::uint32_t> number(n, kNone);
    number[entry_point_] = 0;
    upper.node_of.push_back(entry_point_);
    std::vector<std::uint32_t> list;
    for (std::uint32_t u = 0; u < upper.node_of.size(); ++u) {
      const std::uint32_t v = upper.node_of[u];
      upper.first.push_back(static_cast<std::uint32_t>(upper.spans.size()));
      const std::uint64_t len = node_offsets_[v + 1] - node_offsets_[v];
      if (len < 4) continue;  // damaged: no lists
      const auto level_count =
          load_le<std::uint32_t>(mapping_.data() + data_start_ + node_offsets_[v]);
      // Levels above the graph's maximum are never walked.
      const std::uint32_t top = std::min(level_count, max_level_ + 1);
      for (std::uint32_t level = 1; level < top; ++level) {
        const auto begin = static_cast<std::uint32_t>(upper.flat.size());
        if (decode_neighbors(v, level, list, nullptr)) {
          for (const std::uint32_t w : list) {
            if (w >= n) continue;  // ignored, as on level 0
            if (number[w] == kNone) {
              number[w] = static_cast<std::uint32_t>(upper.node_of.size());
              upper.node_of.push_back(w);
            }
            upper.flat.push_back(number[w]);
          }
        }
        upper.spans.emplace_back(begin, static_cast<std::uint32_t>(upper.flat.size()));
      }
    }
    upper.first.push_back(static_cast<std::uint32_t>(upper.spans.size()));
  });
  return upper;
}

const GraphManager::UpperVectors& GraphManager::upper_vectors(const UpperScoring& scoring) const {
  const UpperLists& upper = upper_lists();
  UpperVectors& vectors = upper_->vectors;
  std::call_once(vectors.once, [&] {
    const std::size_t dim = scoring.query.size();
    const std::size_t count = upper.node_of.size();
    std::vector<std::int8_t> rows(count * dim);
    std::vector<double> weight(count);
    std::vector<double> offset(count);
    // A million vectors have about 66 000 upper nodes, each a reconstruction: on the pool.
    constexpr std::size_t kChunk = 64;
    parallel_for((count + kChunk - 1) / kChunk, 1, [&](std::size_t chunk) {
      std::vector<double> vector(dim);
      for (std::size_t u = chunk * kChunk; u < std::min(count, (chunk + 1) * kChunk); ++u) {
        const auto [w, c] = scoring.vector(upper.node_of[u], vector);
        weight[u] = w * quantize_i8(vector, std::span(rows).subspan(u * dim, dim));
        offset[u] = c;
      }
    });
    // The lowest level whose nodes, with those above, are few enough to score in one pass.
    std::vector<std::size_t> at_least(max_level_ + 2, 0);
    for (std::uint32_t u = 0; u < count; ++u) ++at_least[std::min(upper.level_of(u), max_level_)];
    for (std::uint32_t level = max_level_; level >= 1; --level) {
      at_least[level] += at_least[level + 1];
      if (at_least[level] <= graph_flat_nodes()) vectors.flat_level = level;
    }
    for (std::uint32_t u = 0; vectors.flat_level >= 1 && u < count; ++u) {
      if (upper.level_of(u) >= vectors.flat_level) vectors.flat_nodes.push_back(u);
    }
    vectors.dim = dim;
    vectors.rows = std::move(rows);
    vectors.weight = std::move(weight);
    vectors.offset = std::move(offset);
  });
  return vectors;
}

bool GraphManager::decode_neighbors(std::uint32_t node, std::uint32_t level,
                                    std::vector<std::uint32_t>& out, std::string* message) const {
  out.clear();
  auto fail = [&](auto make_text) {
    if (message != nullptr) *message = make_text();
    return false;
  };
  if (!mapping_.is_mapped()) return fail([] { return std::string("Graph not loaded"); });
  if (node >= node_count_) return fail([] { return std::string("OOR"); });
  const std::uint64_t len = node_offsets_[node + 1] - node_offsets_[node];
  const std::uint8_t* rec = mapping_.data() + data_start_ + node_offsets_[node];
  if (len < 4) {
    return fail(
        [&] { return record_error(node, "too short (" + std::to_string(len) + " bytes)"); });
  }
  const auto level_count = load_le<std::uint32_t>(rec);
  if (level >= level_count) return true;
  std::uint64_t pos = 4;
  for (std::uint32_t lv = 0;; ++lv) {
    if (len - pos < 4) {
      return fail([&] { return record_error(node, "truncated at level " + std::to_string(lv)); });
    }
    const auto m = load_le<std::uint32_t>(rec + pos);
    pos += 4;
    if (m > len) {
      return fail(
          [&] { return record_error(node, "implausible neighbour count " + std::to_string(m)); });
    }
    if (lv < level) {
      for (std::uint32_t k = 0; k < m; ++k) {
        if (pos >= len) {
          return fail([&] { return record_error(node, "varint overrun while skipping"); });
        }
        skip_varint(rec, len, pos);
      }
      continue;
    }
    out.reserve(m);
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < m; ++k) {
      if (pos >= len) return fail([&] { return record_error(node, "varint overrun"); });
      sum += static_cast<std::uint32_t>(read_varint(rec, len, pos));
      out.push_back(sum);
    }
    return true;
  }
}

std::vector<std::uint32_t> GraphManager::get_neighbors_at_level(std::uint32_t node,
                                                                std::uint32_t level) const {
  std::vector<std::uint32_t> out;
  std::string message;
  if (!decode_neighbors(node, level, out, &message)) throw Error(message);
  return out;
}

std::vector<std::vector<std::uint32_t>> GraphManager::node_lists(std::uint32_t node) const {
  std::string message;
  if (!mapping_.is_mapped()) throw Error("Graph not loaded");
  if (node >= node_count_) throw Error("OOR");
  const std::uint64_t len = node_offsets_[node + 1] - node_offsets_[node];
  if (len < 4) throw Error(record_error(node, "too short (" + std::to_string(len) + " bytes)"));
  const auto level_count =
      load_le<std::uint32_t>(mapping_.data() + data_start_ + node_offsets_[node]);
  if (level_count > kGraphMaxLevel + 1) {
    throw Error(record_error(node, "level count " + std::to_string(level_count)));
  }
  std::vector<std::vector<std::uint32_t>> lists(level_count);
  for (std::uint32_t level = 0; level < level_count; ++level) {
    if (!decode_neighbors(node, level, lists[level], &message)) throw Error(message);
  }
  return lists;
}

void GraphManager::build(std::uint64_t n, std::uint64_t max_degree, std::uint64_t ef_construction,
                         std::uint64_t n_refinements, double alpha,
                         const GraphSimilarity& similarity, const GraphBuildOptions& options,
                         WorkControl* control) {
  // Until the new bytes exist, the old graph stays loaded: a build that fails or is cancelled
  // leaves the index as it was.
  install(build_graph_bytes(n, max_degree, ef_construction, n_refinements, alpha, similarity,
                            options, control));
}

void GraphManager::extend(std::uint64_t added, std::span<const std::uint8_t> retired,
                          std::uint64_t max_degree, std::uint64_t ef_construction, double alpha,
                          const GraphSimilarity& similarity, const GraphBuildOptions& options,
                          WorkControl* control) {
  install(extend_graph_bytes(*this, added, retired, max_degree, ef_construction, alpha, similarity,
                             options, control));
}

void GraphManager::install(const Bytes& bytes) {
  unload();
  create_dirs(dir_);
  // A new file renamed over the old one: a crash leaves one whole graph.bin, and mappings of
  // the old file elsewhere stay valid.
  write_file_atomic(path_, bytes);
  backend_->mirror(kGraphFileName, path_, bytes);
  map_file();
}

void set_graph_upper_beam(std::size_t beam) {
  upper_beam_in_force.store(std::max<std::size_t>(beam, 1), std::memory_order_relaxed);
}

std::size_t graph_upper_beam() { return upper_beam_in_force.load(std::memory_order_relaxed); }

void set_graph_flat_nodes(std::size_t nodes) {
  flat_nodes_in_force.store(nodes, std::memory_order_relaxed);
}

std::size_t graph_flat_nodes() { return flat_nodes_in_force.load(std::memory_order_relaxed); }

void set_graph_walk_counts(GraphWalkCounts* counts) { walk_counts = counts; }

GraphHits GraphManager::search(std::size_t k_out, std::size_t ef,
                               const std::function<double(std::uint32_t)>& node_score,
                               std::optional<std::span<const std::uint8_t>> allowed,
                               std::span<const std::uint8_t> retired) const {
  return search(
      k_out, ef,
      [&](std::span<const std::uint32_t> nodes, std::span<double> out) {
        for (std::size_t i = 0; i < nodes.size(); ++i) out[i] = node_score(nodes[i]);
      },
      allowed, retired);
}

void GraphManager::prefetch_record(std::uint32_t node) const {
  const std::uint64_t begin = node_offsets_[node];
  const std::uint64_t end = node_offsets_[node + 1];
  prefetch_lines(mapping_.data() + data_start_ + begin, end - begin);
}

GraphHits GraphManager::search(std::size_t k_out, std::size_t ef, const NodeScoresFn& node_scores,
                               std::optional<std::span<const std::uint8_t>> allowed,
                               std::span<const std::uint8_t> retired) const {
  if (!allowed) return search(k_out, ef, node_scores, AllowedFn(), retired);
  const std::span<const std::uint8_t> bytes = *allowed;
  return search(
      k_out, ef, node_scores,
      [bytes](std::uint32_t node) { return node < bytes.size() && bytes[node] != 0; }, retired);
}

GraphHits GraphManager::search(std::size_t k_out, std::size_t ef, const NodeScoresFn& node_scores,
                               const AllowedFn& allowed, std::span<const std::uint8_t> retired,
                               const UpperScoring* upper_scoring, std::size_t beam) const {
  if (!is_loaded() || k_out == 0) return {};
  ef = std::max<std::size_t>(ef, 1);
  const auto n = static_cast<std::uint32_t>(node_count_);
  std::vector<std::uint32_t> neighbors;
  // The neighbours of the expanded node not seen before, and their scores.
  std::vector<std::uint32_t> fresh;
  std::vector<std::uint32_t> fresh_upper;  // on the upper levels, fresh in upper numbers
  std::vector<double> fresh_scores;
  GraphWalkCounts* const counts = walk_counts;
  std::uint32_t counted_level = max_level_;
  if (counts != nullptr) ++counts->searches;
  const UpperLists& upper = upper_lists();
  const UpperVectors* vectors = nullptr;
  std::vector<std::int8_t> query8;
  double query_scale = 0.0;
  if (upper_scoring != nullptr && max_level_ >= 1) {
    vectors = &upper_vectors(*upper_scoring);
    if (vectors->dim == upper_scoring->query.size()) {
      query8.resize(vectors->dim);
      query_scale = quantize_i8(upper_scoring->query, query8);
    } else {
      vectors = nullptr;
    }
  }
  // The cheap score of upper node u.
  const auto upper_score = [&](std::uint32_t u) {
    const double dot = static_cast<double>(dot_i8(query8.data(), vectors->row(u), vectors->dim));
    return vectors->weight[u] * query_scale * dot - vectors->offset[u];
  };
  // out[i] = upper_score(us[i]), fetching the rows a few ahead.
  const auto upper_scores = [&](std::span<const std::uint32_t> us, std::span<double> out) {
    constexpr std::size_t kAhead = 2;
    for (std::size_t i = 0; i < std::min(kAhead, us.size()); ++i) {
      prefetch_lines(vectors->row(us[i]), vectors->dim);
    }
    for (std::size_t i = 0; i < us.size(); ++i) {
      if (i + kAhead < us.size()) prefetch_lines(vectors->row(us[i + kAhead]), vectors->dim);
      out[i] = upper_score(us[i]);
    }
  };
  const auto score_fresh = [&] {
    fresh_scores.resize(fresh.size());
    if (counts != nullptr) counts->scored[counted_level] += fresh.size();
    if (fresh.empty()) return;
    if (vectors == nullptr || counted_level == 0) return node_scores(fresh, fresh_scores);
    upper_scores(fresh_upper, fresh_scores);
  };
  const std::size_t upper_beam = beam != 0 ? beam : graph_upper_beam();
  // The nodes seen on the current level.
  thread_local NodeMarks visited;

  const auto is_retired = [&](std::uint32_t node) {
    return node < retired.size() && retired[node] != 0;
  };
  std::vector<std::uint32_t> bridged;  // a retired node's list
  std::vector<std::uint32_t> pending;  // retired nodes whose lists are still to be read
  // Puts the unvisited live nodes of `first` into fresh (their upper numbers into
  // fresh_upper); a retired one hands over to its own neighbours, and so on as far as retired
  // nodes reach. On the upper levels the numbers are upper numbers, on level 0 node numbers.
  const auto gather = [&](std::span<const std::uint32_t> first, std::uint32_t level) {
    pending.clear();
    const auto take = [&](std::uint32_t v) {
      const std::uint32_t node = level >= 1 ? upper.node_of[v] : v;
      if (node >= n || !visited.mark(v)) return;
      if (is_retired(node)) {
        pending.push_back(v);
        return;
      }
      if (level >= 1) fresh_upper.push_back(v);
      fresh.push_back(node);
    };
    for (const std::uint32_t v : first) take(v);
    while (!pending.empty()) {
      const std::uint32_t r = pending.back();
      pending.pop_back();
      if (level >= 1) {
        for (const std::uint32_t w : upper.list(r, level)) take(w);
      } else if (decode_neighbors(r, 0, bridged, nullptr)) {
        for (const std::uint32_t w : bridged) take(w);
      }
    }
  };
  // Upper numbers on the levels above 0, node numbers from level 0 on.
  std::vector<Scored> entries;
  std::uint32_t walk_from = max_level_;  // the highest level walked list by list
  if (vectors != nullptr && vectors->flat_level >= 1) {
    // The top levels in one pass: their best upper_beam live nodes enter the level below.
    ResultSet best;
    const std::vector<std::uint32_t>& flat = vectors->flat_nodes;
    fresh_scores.resize(flat.size());
    upper_scores(flat, fresh_scores);
    for (std::size_t i = 0; i < flat.size(); ++i) {
      const std::uint32_t u = flat[i];
      const double s = fresh_scores[i];
      if (is_retired(upper.node_of[u])) continue;
      if (best.size() >= upper_beam && !score_less(best.top().score, s)) continue;
      best.push({s, u});
      if (best.size() > upper_beam) best.pop();
    }
    if (counts != nullptr) counts->scored[vectors->flat_level] += flat.size();
    entries = drain(best);
    if (!entries.empty()) walk_from = vectors->flat_level - 1;
  }
  if (!entries.empty()) {
    // The walk goes on from the top levels' pass.
  } else if (!is_retired(entry_point_)) {
    double entry_score = 0.0;
    if (vectors != nullptr) {
      entry_score = upper_score(0);
    } else {
      node_scores({&entry_point_, 1}, {&entry_score, 1});
    }
    if (counts != nullptr) ++counts->scored[max_level_];
    entries.push_back({entry_score, max_level_ >= 1 ? 0 : entry_point_});
  } else {
    // A retired entry point hands over to the live nodes its top list leads to.
    visited.start(n);
    fresh.clear();
    fresh_upper.clear();
    if (max_level_ >= 1) {
      visited.mark(0);
      gather(upper.list(0, max_level_), max_level_);
    } else {
      visited.mark(entry_point_);
      if (decode_neighbors(entry_point_, 0, neighbors, nullptr)) gather(neighbors, 0);
      fresh_upper = fresh;
    }
    score_fresh();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      entries.push_back({fresh_scores[i], fresh_upper[i]});
    }
    if (entries.empty()) return {};
  }
  // Starts a level's walk from the entries: all seen and queued, those `keep` takes kept.
  auto seed = [&](CandidateQueue& candidates, ResultSet& w, auto&& keep) {
    visited.start(n);
    for (const Scored& e : entries) {
      visited.mark(e.node);
      candidates.push(e);
      if (keep(e.node)) w.push(e);
    }
  };
  for (std::uint32_t level = walk_from; level >= 1; --level) {
    counted_level = level;
    CandidateQueue candidates;
    ResultSet w;
    seed(candidates, w, [](std::uint32_t) { return true; });
    while (!candidates.empty()) {
      const Scored c = candidates.top();
      candidates.pop();
      if (w.size() >= upper_beam && score_less(c.score, w.top().score)) break;
      fresh_upper.clear();
      fresh.clear();
      gather(upper.list(c.node, level), level);
      score_fresh();
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        const std::uint32_t u = fresh_upper[i];
        const double s = fresh_scores[i];
        if (w.size() >= upper_beam && !score_less(w.top().score, s)) continue;
        candidates.push({s, u});
        w.push({s, u});
        if (w.size() > upper_beam) w.pop();
      }
    }
    entries = drain(w);
  }
  if (max_level_ >= 1) {
    for (Scored& e : entries) e.node = upper.node_of[e.node];
  }
  if (vectors != nullptr) {
    // Level 0 ranks by node_scores alone.
    fresh.clear();
    for (const Scored& e : entries) fresh.push_back(e.node);
    fresh_scores.resize(fresh.size());
    node_scores(fresh, fresh_scores);
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].score = fresh_scores[i];
  }

  counted_level = 0;
  auto passes = [&](std::uint32_t node) { return !allowed || allowed(node); };
  CandidateQueue candidates;
  ResultSet w;
  seed(candidates, w, passes);
  // W holds the best ef of the nodes scored; asked for more, the walk keeps every one it
  // scores that passes and returns their best k_out.
  const bool keep_all = k_out > ef;
  std::vector<Scored> scored;
  if (keep_all) {
    for (const Scored& e : entries) {
      if (passes(e.node)) scored.push_back(e);
    }
  }
  // The upper levels hand down up to 32 entries; keeping more than ef of them would make
  // every list size below 32 walk as if it were 32.
  while (w.size() > ef) w.pop();
  while (!candidates.empty()) {
    const Scored c = candidates.top();
    candidates.pop();
    // Expanding a node waits on its graph record; fetching the next candidate's record while
    // this one's neighbours are scored hides most of that wait.
    if (!candidates.empty()) prefetch_record(candidates.top().node);
    if (w.size() >= ef && score_less(c.score, w.top().score)) break;
    if (!decode_neighbors(c.node, 0, neighbors, nullptr)) continue;
    fresh.clear();
    gather(neighbors, 0);
    score_fresh();
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      const std::uint32_t v = fresh[i];
      const double s = fresh_scores[i];
      if (keep_all && passes(v)) scored.push_back({s, v});
      // Below W's worst once W is full, a node would end the walk when it came up (every
      // later candidate being worse still): queueing it changes nothing.
      if (w.size() >= ef && score_less(s, w.top().score)) continue;
      candidates.push({s, v});
      if (!passes(v)) continue;  // only a path to other nodes
      if (w.size() >= ef && !score_less(w.top().score, s)) continue;
      w.push({s, v});
      if (w.size() > ef) w.pop();
    }
  }

  std::vector<Scored> found;
  if (keep_all) {
    // Best first, ties by node number; only the best k_out of them are put in order.
    const auto before = [](const Scored& a, const Scored& b) {
      if (score_less(a.score, b.score) || score_less(b.score, a.score)) {
        return score_less(b.score, a.score);
      }
      return a.node < b.node;
    };
    found = std::move(scored);
    if (found.size() > k_out) {
      std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(k_out),
                       found.end(), before);
      found.resize(k_out);
    }
    std::sort(found.begin(), found.end(), before);
  } else {
    found = drain(w);
    std::stable_sort(found.begin(), found.end(),
                     [](const Scored& a, const Scored& b) { return score_less(b.score, a.score); });
    if (found.size() > k_out) found.resize(k_out);
  }
  GraphHits hits;
  hits.reserve(found.size());
  for (const Scored& s : found) hits.emplace_back(s.node, s.score);
  return hits;
}

std::vector<std::uint8_t> GraphManager::allowed_nodes(std::span<const std::uint32_t> index_ids,
                                                      std::span<const std::uint32_t> slots) {
  std::vector<std::uint32_t> sorted(slots.begin(), slots.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint8_t> allowed(index_ids.size(), 0);
  for (std::size_t i = 0; i < index_ids.size(); ++i) {
    allowed[i] = std::binary_search(sorted.begin(), sorted.end(), index_ids[i]) ? 1 : 0;
  }
  return allowed;
}

void GraphFileWriter::begin_node(std::uint32_t level_count) {
  offsets_.push_back(records_.size());
  append_le<std::uint32_t>(records_, level_count);
}

void GraphFileWriter::add_list(std::span<const std::uint32_t> ascending) {
  NVX_CHECK(!offsets_.empty(), "graph list added before any node");
  append_le<std::uint32_t>(records_, static_cast<std::uint32_t>(ascending.size()));
  std::uint32_t previous = 0;
  for (const std::uint32_t v : ascending) {
    NVX_CHECK(v >= previous, "graph neighbour list not ascending");
    append_varint(records_, v - previous);
    previous = v;
  }
}

Bytes GraphFileWriter::finish(std::uint32_t entry_point, std::uint32_t max_level) const {
  NVX_CHECK(offsets_.size() <= std::numeric_limits<std::uint32_t>::max(), "too many graph nodes");
  const std::size_t table = 8 * (offsets_.size() + 1);
  Bytes file(kHeaderSize + table);
  std::memcpy(file.data(), kMagic, sizeof(kMagic));
  store_le<std::uint32_t>(file.data() + 4, static_cast<std::uint32_t>(offsets_.size()));
  store_le<std::uint32_t>(file.data() + 8, entry_point);
  store_le<std::uint32_t>(file.data() + 12, max_level);
  for (std::size_t i = 0; i < offsets_.size(); ++i) {
    store_le<std::uint64_t>(file.data() + kHeaderSize + 8 * i, offsets_[i]);
  }
  store_le<std::uint64_t>(file.data() + kHeaderSize + 8 * offsets_.size(), records_.size());
  file.insert(file.end(), records_.begin(), records_.end());
  return file;
}

}  // namespace norvex::storage
