// Benchmark hooks of the graph search (graph.h): the width of the beam on the levels above 0,
// and counts of the nodes a search scores per level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/graph/graph.h"

namespace norvex::storage {

// The upper-level beam of the searches that start after the call, for the whole process (at
// least 1; kGraphUpperBeam until set).
void set_graph_upper_beam(std::size_t beam);
std::size_t graph_upper_beam();

// Nodes scored per level by the calling thread's searches while `counts` is set (nullptr stops
// counting). The entry point counts on the top level.
struct GraphWalkCounts {
  std::uint64_t searches = 0;
  std::uint64_t scored[kGraphMaxLevel + 1] = {};
};
void set_graph_walk_counts(GraphWalkCounts* counts);

}  // namespace norvex::storage
