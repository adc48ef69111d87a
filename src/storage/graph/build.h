// Construction of the proximity graph written to graph.bin (layout in storage/graph/graph.h).
//
// Each node draws a level min(floor(-ln U * mL), 5) with mL = 1 / ln(max(max_degree / 2, 4));
// the entry point is the last node on the highest level. Every level is built from its own
// nodes by passes that each compute all lists from the previous pass's lists, in parallel:
//   1. a random sample of min(ef_construction, count - 1) other nodes per node;
//   2. up to n_refinements passes over each node's neighbours, their neighbours and the nodes
//      whose lists hold it (reverse neighbours), stopping early once a pass changes nothing;
//      after the first, a pass selects again only the nodes whose candidates changed;
//   3. one pass over each node's own and reverse neighbours, so every edge is offered back;
//   4. a serial repair that links every node no list names from a nearby node.
// Each pass scores the candidates against the node and keeps at most the level's degree limit
// (min(max_degree, 127) on level 0, max(max_degree / 2, 4) above), best first. On the levels
// above 0 every pass, and on level 0 the closing pass, keeps them through the alpha
// diversity rule: a candidate v is refused when a neighbour w kept before it is closer to v
// than the node u is, by the factor alpha (alpha * dist(v, w) <= dist(u, v)). Refusing the
// near-duplicates of kept neighbours leaves room for the long edges between clusters that
// make the graph navigable on clustered data; level 0 first converges to its nearest
// neighbours, which are what a search finally collects.
//
// The rule alone fails where distances concentrate: inside an isotropic cluster in many
// dimensions every node is about as far from u as from any other, nothing is refused, and
// the lists fill with the node's own cluster. So an eighth of every list (rounded up) is kept
// for long links in every pass: the best candidates farther from u than alpha times its
// farthest near neighbour, diverse among themselves. The random sample supplies them first,
// and as they stay candidates of every later pass they move towards the nearest other
// clusters, which is where a search that entered the wrong cluster has to go.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/work_control.h"
#include "storage/graph/graph.h"

namespace norvex::storage {

// SplitMix64's finaliser: the build's random streams, and the extension's level draws, come
// from it.
inline std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// How a node's neighbours are chosen among candidates, in every pass of the build and when
// nodes are added to a graph (extend.h).
struct NeighborRule {
  const GraphSimilarity* similarity = nullptr;
  double alpha = 1.0;
  // Each node's self-similarity (ip and cosine; may be empty for l2).
  std::span<const double> self;
  std::size_t limit = 0;    // at most this many neighbours
  std::size_t reserve = 0;  // of which up to this many long links
  bool diverse = false;     // the near part through the diversity rule too

  // The diversity rule compares alpha * dist(a, b) with other distances. It works on keys that
  // order like the distances, with alpha_key() in place of alpha: for inner products the
  // squared distance (self_a + self_b - 2 s, no square root per pair) and alpha squared; for
  // l2 the distance and alpha.
  double self_of(std::uint32_t a) const { return self.empty() ? 0.0 : self[a]; }
  double distance_key_of(double s, double self_a, double self_b) const {
    if (similarity->metric == DistanceMetric::kL2) return -s;
    return std::max(0.0, self_a + self_b - 2.0 * s);
  }
  double alpha_key() const {
    return similarity->metric == DistanceMetric::kL2 ? alpha : alpha * alpha;
  }
};

// The long-link reserve of a list of `limit` entries for GraphBuildOptions::long_link_share.
std::size_t long_link_reserve(std::size_t limit, double long_link_share);

// The positions of `scores`, higher score first (NaN below every number, -0 tied with +0),
// compared in single precision, ties in position order: the order in which select_neighbors
// considers candidates.
std::vector<std::uint32_t> best_first(std::span<const double> scores);

// Scores the candidates (node numbers, distinct, u excluded) against u and keeps at most
// rule.limit of them. Returns the kept positions into `candidates`, ascending.
//
// The list has two parts. The near part, the first limit - reserve kept, is taken best
// first, through the diversity rule when it is on. The long part, up to reserve more, takes
// the best of the remaining candidates that lie beyond the near part: farther from u than
// alpha times its farthest near neighbour, and always through the diversity rule, so that
// they lead to different regions. Where distances concentrate (high-dimensional clusters)
// the rule refuses nothing inside a cluster, and without this part every list fills with
// nodes of its own cluster. Slots the long part cannot fill go to the next best candidates.
std::vector<std::uint32_t> select_neighbors(const NeighborRule& rule, std::uint32_t u,
                                            std::span<const std::uint32_t> candidates);

// Builds the graph over nodes 0..n-1 and returns the complete bytes of graph.bin. Throws
// Error when n does not fit a u32; rethrows errors of the similarity. With a `control` (which
// must outlive the call), the build sets its total, advances done to it as the passes over
// the nodes complete, and polls cancel between nodes, throwing Cancelled once it is set.
Bytes build_graph_bytes(std::uint64_t n, std::uint64_t max_degree, std::uint64_t ef_construction,
                        std::uint64_t n_refinements, double alpha,
                        const GraphSimilarity& similarity, const GraphBuildOptions& options,
                        WorkControl* control = nullptr);

}  // namespace norvex::storage
