// Benchmark hooks of the graph search (graph.h): the width of the beam on the levels above 0,
// how many top-level nodes are scored in one pass, and counts of the nodes a search scores
// per level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/graph/graph.h"

namespace norvex::storage {

// The upper-level beam of the searches that start after the call, for the whole process (at
// least 1; kGraphUpperBeam until set).
void set_graph_upper_beam(std::size_t beam);
std::size_t graph_upper_beam();

// The most nodes the top levels may hold to be scored in one pass (kGraphFlatNodes until
// set; 0 walks every level list by list). Read when a loaded graph's upper vectors are made,
// on its first search with a cheap upper-level score.
void set_graph_flat_nodes(std::size_t nodes);
std::size_t graph_flat_nodes();

// Nodes scored per level by the calling thread's searches while `counts` is set (nullptr stops
// counting). The entry point counts on the top level.
struct GraphWalkCounts {
  std::uint64_t searches = 0;
  std::uint64_t scored[kGraphMaxLevel + 1] = {};
};
void set_graph_walk_counts(GraphWalkCounts* counts);

}  // namespace norvex::storage
