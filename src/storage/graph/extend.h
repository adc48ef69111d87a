// Adding nodes to a built graph without building it again. Each new node walks the graph the
// way a search does (a greedy descent, then a beam of ef_construction / 2 on its own levels:
// the recall of a fresh build at half the cost of the full beam, bench/keep_index.py),
// keeps neighbours among the nodes it met by the build's rule (select_neighbors), and is
// offered back to them; a neighbour whose list is full chooses again by the same rule. New
// nodes are placed in batches: the nodes of one batch walk the graph in parallel as the
// earlier batches left it, then their links are stored. The similarity evaluations grow with
// the number of nodes added, not with the size of the graph (reading and writing the file
// are linear in it, and cheap beside them).
//
// Retired nodes (whose vectors are gone) are never scored: a walk that meets one goes on to
// its neighbours (through further retired ones too), and a list pruned for a new link drops
// them.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.h"
#include "common/work_control.h"
#include "storage/graph/graph.h"

namespace norvex::storage {

// The complete bytes of graph.bin for `graph` (loaded) with `added` nodes appended, numbered
// from graph.node_count() on. `retired[i] != 0` marks a retired node (i below retired.size(),
// which covers old nodes only). `similarity` covers every node, old and new; it is never
// called with a retired node. Degree limits and levels are the build's (build.h). With a
// `control`, its total is the number of nodes added; done advances as they are placed, and a
// cancel throws Cancelled between nodes. Throws Error when the node count would not fit a u32.
Bytes extend_graph_bytes(const GraphManager& graph, std::uint64_t added,
                         std::span<const std::uint8_t> retired, std::uint64_t max_degree,
                         std::uint64_t ef_construction, double alpha,
                         const GraphSimilarity& similarity, const GraphBuildOptions& options,
                         WorkControl* control = nullptr);

}  // namespace norvex::storage
