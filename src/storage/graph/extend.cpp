/*
 * Appends new nodes to a loaded graph and returns the rewritten file bytes. The old lists are read
 * in parallel, each new node draws its levels, and the walk starts at the old entry point or a
 * live replacement. New nodes are then placed batch by batch: each batch's nodes walk the graph in
 * parallel through `Extender::place`, reading `adj` as earlier batches left it. Then, serially or
 * per target list, the batch's chosen lists are stored, every target list takes its new links, and
 * unreachable new nodes are repaired. Only after the last batch is every node's lists written out,
 * level 0 first.
 */
#include "storage/graph/extend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/score_order.h"
#include "common/thread_pool.h"
#include "storage/graph/build.h"
#include "storage/graph/node_marks.h"
#include "storage/graph/scored.h"

namespace norvex::storage {

using namespace graph_walk;
namespace {

// New nodes placed together: enough to keep the workers busy and to gather the links each
// old node is offered (its list is chosen again once per batch, which dominated extending),
// few enough that a batch's nodes mostly find the nodes placed before them: a sixteenth of
// the graph they go into, and at least this many.
constexpr std::size_t kMinBatch = 256;
// Batch size is max(256, begin / 16): with 4096 nodes already placed that is 256, and with 100000
// it is 6250.
constexpr std::size_t kBatchShare = 16;

// Each node's lists, level 0 first.
using NodeLists = std::vector<std::vector<std::uint32_t>>;

// `place` is const and only reads `adj_`, so the batch's placements can run in parallel; `adj_` is
// written only after `parallel_for` returns.
class Extender {
 public:
  // The beam is half of `ef_construction`, at least 1: 100 gives 50, and 1 gives 1.
  Extender(std::vector<NodeLists>& adj, const std::vector<std::uint8_t>& retired,
           const GraphSimilarity& similarity, std::uint64_t ef)
      : adj_(adj),
        retired_(retired),
        similarity_(similarity),
        ef_(std::max<std::uint64_t>(ef / 2, 1)) {}

  // u's lists, chosen among the nodes reachable from `entry` through the lists as they stand.
  NodeLists place(std::uint32_t u, std::uint32_t entry, std::uint32_t max_level,
                  const std::vector<NeighborRule>& rules) const {
    // `adj_[u]` was already resized to the drawn level count, with empty lists, so `top` is u's
    // highest level.
    const auto top = static_cast<std::uint32_t>(adj_[u].size() - 1);
    NodeLists chosen(adj_[u].size());
    std::vector<Scored> entries;
    double s = 0.0;
    similarity_.score(u, {&entry, 1}, {&s, 1});
    entries.push_back({s, entry});
    // Descends from the graph's top level; the best nodes found on each level seed the walk on the
    // next. The loop breaks at 0 itself because the unsigned level would wrap.
    for (std::uint32_t level = std::min(max_level, kGraphMaxLevel);; --level) {
      // Above u's own levels the walk is greedy (beam 1) and only locates a start for the level
      // below.
      const std::size_t ef = level > top ? 1 : static_cast<std::size_t>(ef_);
      entries = beam(u, entries, level, ef);
      if (level <= top) {
        std::vector<std::uint32_t> cand(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) cand[i] = entries[i].node;
        // `select_neighbors` returns positions into `cand`; they are mapped back to node numbers
        // and sorted, because the file writer and the later `binary_search` need ascending lists.
        std::vector<std::uint32_t> kept = select_neighbors(rules[level], u, cand);
        for (std::uint32_t& k : kept) k = cand[k];
        std::sort(kept.begin(), kept.end());
        chosen[level] = std::move(kept);
      }
      if (level == 0) break;
    }
    return chosen;
  }

 private:
  // Nodes beyond the vector count as live.
  bool retired(std::uint32_t v) const { return v < retired_.size() && retired_[v] != 0; }
  std::span<const std::uint32_t> list(std::uint32_t v, std::uint32_t level) const {
    // A node with fewer levels has no list on this one.
    if (level >= adj_[v].size()) return {};
    return adj_[v][level];
  }

  // The best `ef` nodes found from the entries, best first; retired nodes are passed through.
  std::vector<Scored> beam(std::uint32_t u, const std::vector<Scored>& entries, std::uint32_t level,
                           std::size_t ef) const {
    // Scratch reused across calls on the same worker thread; `start` resets the marks for each
    // walk.
    thread_local NodeMarks visited;
    thread_local std::vector<std::uint32_t> fresh;
    thread_local std::vector<std::uint32_t> pending;  // retired nodes met, lists unread
    thread_local std::vector<double> scores;
    visited.start(adj_.size());
    // Marking u first keeps it out of its own candidates.
    visited.mark(u);
    CandidateQueue candidates;
    ResultSet w;
    for (const Scored& e : entries) {
      // `mark` returns false for a node already seen, so duplicate entries are queued once.
      if (!visited.mark(e.node)) continue;
      candidates.push(e);
      w.push(e);
      if (w.size() > ef) w.pop();
    }
    while (!candidates.empty()) {
      const Scored c = candidates.top();
      candidates.pop();
      // Once W holds ef nodes, a best remaining candidate worse than W's worst ends the walk,
      // since every later one is worse still.
      if (w.size() >= ef && score_less(c.score, w.top().score)) break;
      fresh.clear();
      pending.clear();
      const auto take = [&](std::uint32_t v) {
        // Retired nodes go to `pending` and are never scored; their lists are read in turn, and
        // the marks stop cycles between retired nodes.
        if (!visited.mark(v)) return;
        (retired(v) ? pending : fresh).push_back(v);
      };
      for (const std::uint32_t v : list(c.node, level)) take(v);
      while (!pending.empty()) {
        const std::uint32_t r = pending.back();
        pending.pop_back();
        for (const std::uint32_t v : list(r, level)) take(v);
      }
      scores.resize(fresh.size());
      if (!fresh.empty()) similarity_.score(u, fresh, scores);
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        // A node that does not beat W's worst once W is full is dropped; a tie is dropped too.
        if (w.size() >= ef && !score_less(w.top().score, scores[i])) continue;
        candidates.push({scores[i], fresh[i]});
        w.push({scores[i], fresh[i]});
        if (w.size() > ef) w.pop();
      }
    }
    std::vector<Scored> out;
    out.reserve(w.size());
    while (!w.empty()) {
      out.push_back(w.top());
      w.pop();
    }
    // Popping W yields worst first, so the order is reversed to best first.
    std::reverse(out.begin(), out.end());
    return out;
  }

  std::vector<NodeLists>& adj_;
  const std::vector<std::uint8_t>& retired_;
  const GraphSimilarity& similarity_;
  std::uint64_t ef_;
};

// A null control means the work is never cancelled.
void check(const WorkControl* control) {
  if (control != nullptr) control->check();
}

}  // namespace

Bytes extend_graph_bytes(const GraphManager& graph, std::uint64_t added,
                         std::span<const std::uint8_t> retired_in, std::uint64_t max_degree,
                         std::uint64_t ef_construction, double alpha,
                         const GraphSimilarity& similarity, const GraphBuildOptions& options,
                         WorkControl* control) {
  NVX_CHECK(graph.is_loaded(), "extending a graph that is not loaded");
  const std::uint64_t old_count = graph.node_count();
  // Checked before any cast: the combined count must fit the u32 node numbers.
  if (old_count + added > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("graph too large: " + std::to_string(old_count + added) + " nodes");
  }
  const auto n = static_cast<std::uint32_t>(old_count + added);
  const auto old_n = static_cast<std::uint32_t>(old_count);
  // For example, `max_degree` 32 gives `upper_degree` 16 and `ml` = 1 / ln 16 ≈ 0.36.
  const std::uint64_t upper_degree = std::max<std::uint64_t>(max_degree / 2, 4);
  const std::size_t level0_limit = std::min(max_degree, kGraphMaxLevel0Degree);
  const double ml = 1.0 / std::log(static_cast<double>(upper_degree));
  if (control != nullptr) control->total.store(added, std::memory_order_relaxed);

  std::vector<NodeLists> adj(n);
  // A record that cannot be read keeps no links (the search skips it the same way).
  parallel_for(old_n, 256, [&](std::size_t i) {
    try {
      adj[i] = graph.node_lists(static_cast<std::uint32_t>(i));
    } catch (const Error&) {
      adj[i].clear();
    }
    if (adj[i].empty() || adj[i].size() > kGraphMaxLevel + 1) adj[i].assign(1, {});
    for (auto& list : adj[i]) {
      std::erase_if(list, [&](std::uint32_t v) { return v >= old_n; });
    }
  });
  // Sized for every node; new nodes are live, and entries of the input beyond `old_n` are ignored.
  std::vector<std::uint8_t> retired(n, 0);
  std::copy_n(retired_in.begin(), std::min<std::size_t>(retired_in.size(), old_n), retired.begin());

  std::uint64_t seed = 0;
  // With a seed the levels are reproducible; otherwise 64 bits come from `std::random_device`.
  if (options.seed) {
    seed = mix64(*options.seed ^ 0x6b65657069647821ULL);
  } else {
    std::random_device source;
    seed = (std::uint64_t{source()} << 32) ^ source();
  }
  for (std::uint32_t i = old_n; i < n; ++i) {
    // The top 53 bits scaled into [0, 1). With `ml` 0.36 and u = 0.01, -ln u ≈ 4.6, giving level 1
    // and two lists. u = 0 would make the logarithm infinite, so it takes the top level directly.
    const double u = static_cast<double>(mix64(seed + i) >> 11) * 0x1.0p-53;
    const double drawn = u == 0.0 ? kGraphMaxLevel : std::floor(-std::log(u) * ml);
    adj[i].resize(static_cast<std::size_t>(std::min<double>(drawn, kGraphMaxLevel)) + 1);
  }

  // The walk starts at the old entry point, or, when it is retired, at the live node with the
  // most levels.
  std::uint32_t entry = graph.entry_point();
  std::uint32_t max_level = graph.max_level();
  // The scan picks the first live node that has the highest level count. When no old node is live,
  // `have_entry` stays false.
  bool have_entry = retired[entry] == 0;
  if (!have_entry) {
    max_level = 0;
    for (std::uint32_t i = 0; i < old_n; ++i) {
      if (retired[i] != 0) continue;
      const auto level = static_cast<std::uint32_t>(adj[i].size() - 1);
      if (!have_entry || level > max_level) {
        entry = i;
        max_level = level;
        have_entry = true;
      }
    }
  }

  // Inner-product distances need every live node's self-similarity.
  std::vector<double> self;
  // Retired nodes keep 0 and are never scored, since their vectors are gone.
  if (similarity.metric != DistanceMetric::kL2) {
    self.assign(n, 0.0);
    parallel_for(n, 64, [&](std::size_t i) {
      check(control);
      if (retired[i] != 0) return;
      const auto node = static_cast<std::uint32_t>(i);
      similarity.score(node, {&node, 1}, {&self[i], 1});
    });
  }
  std::vector<NeighborRule> rules(kGraphMaxLevel + 1);
  for (std::uint32_t level = 0; level <= kGraphMaxLevel; ++level) {
    NeighborRule& r = rules[level];
    r.similarity = &similarity;
    r.alpha = alpha;
    r.self = self;
    r.limit = level == 0 ? level0_limit : upper_degree;
    r.reserve = long_link_reserve(r.limit, options.long_link_share);
    r.diverse = level == 0 ? options.level0 != Level0Rule::kNearest : options.diverse_upper_levels;
  }

  // The extender holds a reference to `adj`, so each batch walks the links stored by the batches
  // before it.
  const Extender extender(adj, retired, similarity, ef_construction);
  std::uint32_t begin = old_n;
  // With no live node to walk, the first new node becomes the entry point with empty lists and
  // counts as placed.
  if (!have_entry && begin < n) {
    // Nothing to walk: the first new node starts the graph.
    entry = begin;
    max_level = static_cast<std::uint32_t>(adj[begin].size() - 1);
    ++begin;
    if (control != nullptr) control->advance(1);
  }
  std::vector<NodeLists> chosen;
  // A level fits the 3 low bits. Sorting groups offers by target and level, with the new nodes
  // ascending inside each group.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> offers;  // (target << 3 | level, new)
  while (begin < n) {
    const std::uint64_t batch = std::max<std::uint64_t>(kMinBatch, begin / kBatchShare);
    const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, begin + batch));
    chosen.assign(end - begin, {});
    parallel_for(end - begin, 1, [&](std::size_t j) {
      check(control);
      chosen[j] = extender.place(begin + static_cast<std::uint32_t>(j), entry, max_level, rules);
      if (control != nullptr) control->advance(1);
    });
    offers.clear();
    for (std::uint32_t u = begin; u < end; ++u) {
      NodeLists& lists = chosen[u - begin];
      for (std::uint32_t level = 0; level < lists.size(); ++level) {
        for (const std::uint32_t v : lists[level])
          offers.emplace_back((std::uint64_t{v} << 3) | level, u);
      }
      // A new node above the current top level becomes the entry point; a node that only ties it
      // does not.
      adj[u] = std::move(lists);
      const auto top = static_cast<std::uint32_t>(adj[u].size() - 1);
      if (top > max_level) {
        max_level = top;
        entry = u;
      }
    }
    // Each offered list takes its new links, choosing again when it overflows.
    std::sort(offers.begin(), offers.end());
    // Group boundaries, with the end appended as a sentinel.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < offers.size(); ++i) {
      if (i == 0 || offers[i].first != offers[i - 1].first) starts.push_back(i);
    }
    starts.push_back(offers.size());
    // Each group writes only its own target's list on one level, so the parallel groups never
    // write the same list.
    parallel_for(starts.size() - 1, 4, [&](std::size_t g) {
      check(control);
      const std::uint64_t key = offers[starts[g]].first;
      const auto v = static_cast<std::uint32_t>(key >> 3);
      const auto level = static_cast<std::uint32_t>(key & 7);
      if (level >= adj[v].size()) return;  // a damaged record's node: no list to extend
      std::vector<std::uint32_t>& list = adj[v][level];
      std::vector<std::uint32_t> merged = list;
      for (std::size_t i = starts[g]; i < starts[g + 1]; ++i) merged.push_back(offers[i].second);
      // Within the limit the new links are simply added, and retired entries stay. Only an
      // overflowing list drops its retired entries and chooses again.
      if (merged.size() <= rules[level].limit) {
        std::sort(merged.begin(), merged.end());
        list = std::move(merged);
        return;
      }
      std::erase_if(merged, [&](std::uint32_t x) { return retired[x] != 0; });
      std::vector<std::uint32_t> kept = select_neighbors(rules[level], v, merged);
      for (std::uint32_t& k : kept) k = merged[k];
      std::sort(kept.begin(), kept.end());
      list = std::move(kept);
    });
    // A new node that every chosen neighbour refused could never be reached: the most similar
    // of them takes it on level 0 anyway, over its limit while the file allows.
    for (std::uint32_t u = begin; u < end; ++u) {
      const std::vector<std::uint32_t>& mine = adj[u][0];
      if (mine.empty()) continue;
      const bool linked = std::any_of(mine.begin(), mine.end(), [&](std::uint32_t v) {
        // `binary_search` relies on every stored list being ascending.
        return std::binary_search(adj[v][0].begin(), adj[v][0].end(), u);
      });
      if (linked) continue;
      std::vector<double> scores(mine.size());
      similarity.score(u, mine, scores);
      std::size_t best = 0;
      for (std::size_t i = 1; i < mine.size(); ++i) {
        if (score_less(scores[best], scores[i])) best = i;
      }
      std::vector<std::uint32_t>& list = adj[mine[best]][0];
      list.insert(std::lower_bound(list.begin(), list.end(), u), u);
      // A list may exceed its level-0 limit up to the file's cap; past the cap one entry other
      // than u is removed.
      if (list.size() > kGraphMaxLevel0Degree) {
        // Drops a retired entry, else its least similar other one.
        std::vector<std::uint32_t> others;
        for (const std::uint32_t v : list) {
          if (v == u) continue;
          // Any retired entry is dropped first, as it cannot be scored; otherwise all others are
          // scored against the list's owner and the least similar goes.
          if (retired[v] != 0) {
            others.assign(1, v);
            break;
          }
          others.push_back(v);
        }
        std::uint32_t drop = others[0];
        if (retired[drop] == 0) {
          std::vector<double> own(others.size());
          similarity.score(mine[best], others, own);
          std::size_t worst = 0;
          for (std::size_t i = 1; i < others.size(); ++i) {
            if (score_less(own[i], own[worst])) worst = i;
          }
          drop = others[worst];
        }
        list.erase(std::lower_bound(list.begin(), list.end(), drop));
      }
    }
    // The next batch walks the graph with this batch's links in place.
    begin = end;
  }
  check(control);

  // Records follow node order, one list per level, level 0 first.
  GraphFileWriter writer;
  for (std::uint32_t i = 0; i < n; ++i) {
    writer.begin_node(static_cast<std::uint32_t>(adj[i].size()));
    for (const auto& list : adj[i]) writer.add_list(list);
  }
  return writer.finish(entry, max_level);
}

}  // namespace norvex::storage
