// An index kept across vector writes (create_index with keep_on_write). A write or deletion
// does not drop it: the node that stood for the slot is retired (graph_ids.json holds
// kRetiredNode for it; searches pass through it and never return it), and the vectors that no
// live node stands for - new ones and rewritten ones - are searched exhaustively beside the
// walk. A slot compaction renumbers the list with the slots. create_index adds the vectors
// outside the graph to it.
//
// Durability: the retirements are made in memory by every write, and replay redoes them from
// the log. graph_ids.json is rewritten before a flush commits, so that the list on disk never
// lags behind the committed slots; one ahead of them (a flush that failed before its commit)
// only retires nodes the replayed log retires anyway. A renumbered list is staged beside the
// other staged files of the flush and installed with them.
#include <algorithm>
#include <limits>

#include "common/error.h"
#include "storage/engine/engine.h"
#include "storage/engine/internal.h"
#include "storage/engine/similarity.h"

namespace norvex::storage::engine {

using namespace internal;

namespace {

constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

// Extending is refused (a full build follows) once this share of the nodes is retired: walks
// through many retired nodes lose recall, and the build drops them.
constexpr std::uint64_t kMaxRetiredQuarters = 1;

}  // namespace

bool NorvaneEngine::index_kept() const {
  return manifest_.index_state.has_value() && manifest_.index_state->keep_on_write;
}

void NorvaneEngine::reset_kept_state() {
  retired_.clear();
  retired_count_ = 0;
  node_of_slot_.clear();
  if (!index_kept()) return;
  retired_.assign(index_ids_.size(), 0);
  node_of_slot_.assign(id_pool_.slot_count(), kNoNode);
  for (std::size_t node = 0; node < index_ids_.size(); ++node) {
    const std::uint32_t slot = index_ids_[node];
    if (slot == kRetiredNode) {
      retired_[node] = 1;
      ++retired_count_;
      continue;
    }
    if (slot >= node_of_slot_.size()) node_of_slot_.resize(std::size_t{slot} + 1, kNoNode);
    node_of_slot_[slot] = static_cast<std::uint32_t>(node);
  }
}

void NorvaneEngine::retire_index_slots(std::span<const std::uint32_t> slots) {
  if (!index_kept()) return;
  for (const std::uint32_t slot : slots) {
    if (slot >= node_of_slot_.size() || node_of_slot_[slot] == kNoNode) continue;
    const std::uint32_t node = node_of_slot_[slot];
    node_of_slot_[slot] = kNoNode;
    index_ids_[node] = kRetiredNode;
    retired_[node] = 1;
    ++retired_count_;
    index_ids_dirty_ = true;
  }
}

std::vector<std::uint32_t> NorvaneEngine::slots_outside_index() const {
  std::vector<std::uint32_t> outside;
  if (index_kept()) {
    // Each unretired node stands for a distinct live slot: as many of them as live slots
    // leave none outside, and a search need not list every live slot to find that out.
    if (index_ids_.size() - retired_count_ == id_pool_.live_count()) return outside;
    for (const std::uint32_t slot : live_slots()) {
      if (slot >= node_of_slot_.size() || node_of_slot_[slot] == kNoNode) outside.push_back(slot);
    }
    return outside;
  }
  if (index_ids_.size() == id_pool_.live_count()) return outside;  // every live slot is a node
  std::vector<std::uint8_t> in_graph(id_pool_.slot_count(), 0);
  for (const std::uint32_t slot : index_ids_) {
    if (slot < in_graph.size()) in_graph[slot] = 1;
  }
  for (const std::uint32_t slot : live_slots()) {
    if (in_graph[slot] == 0) outside.push_back(slot);
  }
  return outside;
}

std::vector<std::uint32_t> NorvaneEngine::renumbered_index_ids(
    const std::unordered_map<std::uint32_t, std::uint32_t>& old_to_new) const {
  std::vector<std::uint32_t> out(index_ids_.size(), kRetiredNode);
  for (std::size_t node = 0; node < index_ids_.size(); ++node) {
    if (index_ids_[node] == kRetiredNode) continue;
    if (const auto it = old_to_new.find(index_ids_[node]); it != old_to_new.end()) {
      out[node] = it->second;
    }
  }
  return out;
}

bool NorvaneEngine::extend_index(std::uint64_t max_degree, std::uint64_t ef_construction,
                                 std::uint64_t search_list_size, double alpha,
                                 const GraphBuildOptions& options, WorkControl* control) {
  if (!index_kept() || !index_usable()) return false;
  IndexState& state = *manifest_.index_state;
  if (state.max_degree != max_degree || state.ef_construction != ef_construction ||
      state.alpha != alpha || retired_count_ * 4 > kMaxRetiredQuarters * index_ids_.size()) {
    return false;
  }
  // The new nodes follow the byte order of their ids, as a build numbers its nodes.
  std::vector<std::pair<std::string, std::uint32_t>> added;
  for (const std::uint32_t slot : slots_outside_index()) {
    added.emplace_back(std::string(id_pool_.id_of(slot).value_or("")), slot);
  }
  std::stable_sort(added.begin(), added.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!added.empty()) {
    std::vector<std::uint32_t> slots = index_ids_;
    // Retired nodes are never scored; any slot in range keeps the similarity's tables valid.
    for (std::uint32_t& slot : slots) {
      if (slot == kRetiredNode) slot = added.front().second;
    }
    for (const auto& a : added) slots.push_back(a.second);
    if (control != nullptr) control->check();
    graph_->extend(added.size(), retired_, max_degree, ef_construction, alpha,
                   graph_similarity(SlotFiles{quantizer_.get(), &*codes_, layout_,
                                              raw_vectors_ ? &*raw_vectors_ : nullptr,
                                              raw_precision_, metric_, manifest_.fast_mode, d_},
                                    slots),
                   options, control);
    // As after a build: the extension's pass over the raw vectors need not stay resident.
    if (raw_vectors_) raw_vectors_->release_pages();
    for (const auto& a : added) index_ids_.push_back(a.second);
  }
  state.search_list_size = search_list_size;
  state.indexed_nodes = index_ids_.size();
  index_ids_dirty_ = true;
  reset_kept_state();
  maybe_persist_state(true);
  return true;
}

}  // namespace norvex::storage::engine
