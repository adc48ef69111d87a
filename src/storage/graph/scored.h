// The scored nodes of a graph walk and the two queues it keeps: candidates best first, results
// worst first (so the worst is the one dropped). Shared by the search and by the extension of
// a built graph.
#pragma once

#include <cstdint>
#include <queue>
#include <vector>

#include "common/score_order.h"

namespace norvex::storage::graph_walk {

struct Scored {
  double score;
  std::uint32_t node;
};

struct BestFirst {
  bool operator()(const Scored& a, const Scored& b) const { return score_less(a.score, b.score); }
};
struct WorstFirst {
  bool operator()(const Scored& a, const Scored& b) const { return score_less(b.score, a.score); }
};

using CandidateQueue = std::priority_queue<Scored, std::vector<Scored>, BestFirst>;
using ResultSet = std::priority_queue<Scored, std::vector<Scored>, WorstFirst>;

// Empties w into a vector, worst first.
inline std::vector<Scored> drain(ResultSet& w) {
  std::vector<Scored> out;
  out.reserve(w.size());
  while (!w.empty()) {
    out.push_back(w.top());
    w.pop();
  }
  return out;
}

}  // namespace norvex::storage::graph_walk
