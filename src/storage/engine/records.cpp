// Record operations: reads by id, deletions, metadata-only updates, counts, listings,
// statistics, the two slot readers shared with the searches, and the slot record writers.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/error.h"
#include "common/half_bulk.h"
#include "common/json.h"
#include "common/thread_pool.h"
#include "storage/engine/engine.h"
#include "storage/engine/filter.h"
#include "storage/engine/internal.h"
#include "storage/engine/similarity.h"

namespace norvex::storage::engine {

using namespace internal;

// --- slot readers ----------------------------------------------------------------------------

NorvaneEngine::SlotCode NorvaneEngine::live_codes_at_slot(std::uint32_t slot) const {
  // Reads the record through the codes mapping and splits it by the layout: the MSE indices are
  // unpacked into quantizer n entries, while the sign bytes, gamma and norm come out as stored.
  // The slot must lie within the codes file.
  const std::span<const std::uint8_t> rec = codes_->slot(slot);
  SlotCode out;
  out.mse_indices.resize(quantizer_->n);
  quantizer_->unpack_mse_indices(layout_.mse(rec.data()), out.mse_indices);
  out.qjl_bits = layout_.signs(rec.data());
  out.gamma = layout_.gamma(rec.data());
  out.norm = layout_.norm(rec.data());
  return out;
}

// Always returns d values. Without raw vectors they are all zeros, so callers get a row of the
// right length either way. Otherwise one record is read with read_slots and decoded by the raw
// precision.
std::vector<double> NorvaneEngine::live_raw_vector_at_slot(std::uint32_t slot) const {
  std::vector<double> out(d_, 0.0);
  if (!raw_vectors_) return out;
  std::vector<std::uint8_t> rec(raw_slot_size_);
  raw_vectors_->read_slots({&slot, 1}, rec);
  read_raw_record(rec.data(), raw_precision_, out);
  return out;
}

// Fills out position for position with the metric's score of each slot's raw vector against the
// query. Without raw vectors every row is zeros, so each score is that of a zero vector.
void NorvaneEngine::score_raw_vectors(std::span<const double> query,
                                      std::span<const std::uint32_t> slots,
                                      std::span<double> out) const {
  NVX_CHECK(out.size() == slots.size(), "score_raw_vectors: " + std::to_string(out.size()) +
                                            " outputs for " + std::to_string(slots.size()) +
                                            " slots");
  constexpr std::size_t kGroup = filter::kScoreGroup;
  // A query's candidates (10 x top_k) are read and scored in two shares from this many on:
  // each record costs a system call.
  constexpr std::size_t kParallelFrom = 32;
  // Rounded up, so a partial last group still counts: slots.size() over kGroup, plus one group for
  // any remainder.
  const std::size_t groups = (slots.size() + kGroup - 1) / kGroup;
  // Below 32 slots one share does all the work. Otherwise there are never more shares than groups,
  // so each share gets at least one whole group.
  const std::size_t shares =
      slots.size() < kParallelFrom ? 1 : std::min(groups, parallel_threads());
  // One task per share. Each task owns its rows and records buffers, so the shares never write the
  // same memory.
  parallel_for(shares, 1, [&](std::size_t share) {
    std::vector<double> rows(kGroup * d_, 0.0);
    // The records are read with pread, a group at a time, rather than through the mapping:
    // rescoring touches a few scattered records per query, and pages touched through a
    // mapping would stay in the resident set, up to the whole file after enough queries.
    std::vector<std::uint8_t> records(raw_vectors_ ? kGroup * raw_slot_size_ : 0);
    // Share s covers groups s*groups/shares up to (s+1)*groups/shares. With 5 groups and 2 shares,
    // share 0 takes groups 0 and 1 and share 1 takes groups 2 to 4. The clamp to slots.size() cuts
    // the last group short.
    const std::size_t last = std::min(slots.size(), (share + 1) * groups / shares * kGroup);
    for (std::size_t begin = share * groups / shares * kGroup; begin < last; begin += kGroup) {
      const std::size_t count = std::min(kGroup, last - begin);
      if (raw_vectors_) {
        raw_vectors_->read_slots(slots.subspan(begin, count),
                                 std::span(records).first(count * raw_slot_size_));
      }
      // The views point into rows and are rebuilt for each group. Only the first count of them are
      // passed on.
      std::span<const double> views[kGroup];
      for (std::size_t j = 0; j < count; ++j) {
        double* row = rows.data() + j * d_;
        if (raw_vectors_) {
          read_raw_record(records.data() + j * raw_slot_size_, raw_precision_, {row, d_});
        } else {
          // Rows are reused from group to group, so a zero fill is needed here. Without it, the
          // values of the previous group would be scored again.
          std::fill_n(row, d_, 0.0);
        }
        views[j] = {row, d_};
      }
      filter::score_vectors_with_metric_many(metric_, query, {views, count},
                                             out.subspan(begin, count));
    }
  });
}

// --- reads -----------------------------------------------------------------------------------

std::vector<std::uint32_t> NorvaneEngine::live_slots() const { return id_pool_.live_slots(); }

// A slot without an id yields an empty string, so the result stays aligned with the slots.
std::vector<std::string> NorvaneEngine::ids_of(const std::vector<std::uint32_t>& slots) const {
  std::vector<std::string> ids;
  ids.reserve(slots.size());
  for (std::uint32_t slot : slots) ids.emplace_back(id_pool_.id_of(slot).value_or(""));
  return ids;
}

// An unknown id gives nothing. A live id without metadata still gives a result, with default
// metadata.
std::optional<GetResult> NorvaneEngine::get(const std::string& id) const {
  const auto slot = id_pool_.get_slot(id);
  if (!slot) return std::nullopt;
  GetResult out;
  out.id = id;
  if (auto md = metadata_->get(*slot)) out.metadata = std::move(*md);
  return out;
}

// All live ids share one metadata lookup. The positions vector maps each slot back to its place in
// the request, and unknown ids stay empty.
std::vector<std::optional<GetResult>> NorvaneEngine::get_many(
    const std::vector<std::string>& ids) const {
  std::vector<std::optional<GetResult>> out(ids.size());
  std::vector<std::uint32_t> slots;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (const auto slot = id_pool_.get_slot(ids[i])) {
      slots.push_back(*slot);
      positions.push_back(i);
    }
  }
  if (slots.empty()) return out;
  const MetadataStore::Entries found = metadata_->get_many(slots);
  // Every position of a live id is filled, repeated ids included; a live id without a
  // metadata entry reads as empty metadata, as in get.
  for (std::size_t j = 0; j < slots.size(); ++j) {
    GetResult r;
    r.id = ids[positions[j]];
    if (const auto it = found.find(slots[j]); it != found.end()) r.metadata = it->second;
    out[positions[j]] = std::move(r);
  }
  return out;
}

// Writes ids.size() rows of d floats into out, row after row. On the first unknown id it returns
// that id's index before anything is written; on success it returns nothing.
std::optional<std::size_t> NorvaneEngine::stored_vectors(const std::vector<std::string>& ids,
                                                         std::span<float> out) const {
  NVX_CHECK(out.size() == ids.size() * d_, "stored_vectors: " + std::to_string(out.size()) +
                                               " values for " + std::to_string(ids.size()) +
                                               " ids");
  std::vector<std::uint32_t> slots(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto slot = id_pool_.get_slot(ids[i]);
    if (!slot) return i;
    slots[i] = *slot;
  }
  // Stored records are decoded to double and narrowed to float. For f32 records this gives back
  // the stored values.
  if (raw_vectors_) {
    // Read with pread, as for rescoring: the records read stay out of the resident set.
    std::vector<double> row(d_);
    std::vector<std::uint8_t> rec(raw_slot_size_);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      raw_vectors_->read_slots({&slots[i], 1}, rec);
      read_raw_record(rec.data(), raw_precision_, row);
      std::copy(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(i * d_));
    }
    return std::nullopt;
  }
  // In groups, so that a long list of ids never holds all its reconstructions in f64 at once.
  constexpr std::size_t kGroup = 1024;
  // Without raw vectors, rows are rebuilt from the codes. With 2500 ids the groups are [0,1024),
  // [1024,2048) and [2048,2500).
  for (std::size_t begin = 0; begin < slots.size(); begin += kGroup) {
    const std::size_t end = std::min(slots.size(), begin + kGroup);
    const std::vector<std::vector<double>> rebuilt =
        reconstruct_slots(std::span<const std::uint32_t>(slots).subspan(begin, end - begin));
    for (std::size_t i = begin; i < end; ++i) {
      const std::vector<double>& row = rebuilt[i - begin];
      std::transform(row.begin(), row.end(), out.begin() + static_cast<std::ptrdiff_t>(i * d_),
                     [](double v) { return static_cast<float>(v); });
    }
  }
  return std::nullopt;
}

// Without a filter the live count answers at once, and no slot is visited.
std::uint64_t NorvaneEngine::count_with_filter(const std::optional<PropertyMap>& filter) const {
  if (!filter) return id_pool_.live_count();
  return matching_slots(*filter).count();
}

// offset counts matching ids skipped in slot order, and limit caps how many are returned. With 10
// live ids, offset 2 and limit 3 return the ids of slots[2], slots[3] and slots[4].
std::vector<std::string> NorvaneEngine::list_with_filter_page(
    const std::optional<PropertyMap>& filter, std::optional<std::uint64_t> limit,
    std::uint64_t offset) const {
  std::vector<std::string> out;
  if (limit && *limit == 0) return out;
  if (filter) {
    std::uint64_t skipped = 0;
    matching_slots(*filter).for_each([&](std::uint32_t slot) {
      if (skipped < offset) {
        ++skipped;
      } else if (!limit || out.size() < *limit) {
        out.emplace_back(id_pool_.id_of(slot).value_or(""));
      }
    });
    return out;
  }
  const std::vector<std::uint32_t> slots = live_slots();
  // An offset at or past the number of live slots returns an empty list.
  for (std::uint64_t i = offset; i < slots.size(); ++i) {
    if (limit && out.size() >= *limit) break;
    out.emplace_back(id_pool_.id_of(slots[i]).value_or(""));
  }
  return out;
}

std::vector<std::string> NorvaneEngine::list_all_ids() const { return ids_of(live_slots()); }

// Counts from the metadata index when it covers the field. Otherwise every live slot's properties
// are scanned.
std::unordered_map<std::string, std::uint64_t> NorvaneEngine::list_metadata_values(
    const std::string& field) const {
  if (auto counts = indexed_metadata_values(field)) return std::move(*counts);
  const MetadataStore::Entries& entries = metadata_->entries();
  std::unordered_map<std::string, std::uint64_t> counts;
  for (std::uint32_t slot : live_slots()) {
    const auto it = entries.find(slot);
    if (it == entries.end()) continue;
    const Json* value = filter::get_nested_field(it->second.properties, field);
    if (value == nullptr) continue;
    // Strings are counted by their text and other JSON values by their compact dump. The string
    // "1" and the number 1 therefore land under the same key.
    ++counts[value->is_string() ? value->get<std::string>() : dump_compact(*value)];
  }
  return counts;
}

// --- deletions and metadata updates ------------------------------------------------------------

namespace {

// The entry carries no code. apply_replayed sees is_deleted and removes the id, so the empty code
// is never read.
WalEntry deletion_entry(const std::string& id) {
  WalEntry e;
  e.id = id;
  e.gamma = 0.0f;
  e.norm = 0.0f;
  e.metadata_json = "{}";
  e.is_deleted = true;
  return e;
}

}  // namespace

// Expects begin_write to have been called, as delete_id, delete_batch and delete_where do. The
// string_views in seen point into ids, which outlives the set.
std::uint64_t NorvaneEngine::delete_ids(const std::vector<std::string>& ids) {
  // Ids that are live, each once, in request order.
  std::vector<WalEntry> entries;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id_pool_.get_slot(id) && seen.insert(id).second) entries.push_back(deletion_entry(id));
  }
  if (entries.empty()) return 0;
  // The log is written before any state in memory changes. If append_log throws, the pool and the
  // codes are untouched.
  append_log(entries);
  std::vector<std::uint32_t> slots;
  slots.reserve(entries.size());
  for (const WalEntry& e : entries) {
    // The entries hold only ids, so each slot is looked up again. The check catches an id that
    // stopped being live between the two passes.
    const auto slot = id_pool_.get_slot(e.id);
    NVX_CHECK(slot.has_value(), "deleted id vanished from the id pool");
    id_pool_.delete_by_id(e.id);
    mark_slot_deleted(*slot);
    slots.push_back(*slot);
  }
  // Does nothing unless the index is kept. A kept index retires the nodes of the freed slots
  // instead of being dropped.
  retire_index_slots(slots);
  const std::uint64_t count = entries.size();
  // Freed slots leave holes in the slot files, so a slot compaction is now owed.
  slot_compaction_pending_ = true;
  finish_write(true);
  return count;
}

bool NorvaneEngine::delete_id(const std::string& id) {
  begin_write();
  // True only when the id was live. An unknown id logs nothing and returns false.
  return delete_ids({id}) == 1;
}

std::uint64_t NorvaneEngine::delete_batch(const std::vector<std::string>& ids) {
  begin_write();
  return delete_ids(ids);
}

std::uint64_t NorvaneEngine::delete_where(const PropertyMap& filter) {
  begin_write();
  // The filter is resolved to ids first, so the deletion goes through the same logged path as a
  // deletion by id.
  return delete_ids(ids_of(slots_in(matching_slots(filter))));
}

// An empty property map keeps the current properties, and an absent document keeps the current
// one. So this call cannot clear properties to empty. An unknown id throws before anything is
// logged.
void NorvaneEngine::update_metadata_only(const std::string& id, const PropertyMap& properties,
                                         const std::optional<std::string>& document) {
  begin_write();
  const auto slot = id_pool_.get_slot(id);
  if (!slot) throw Error("ID '" + id + "' does not exist");
  VectorMetadata current = metadata_->get(*slot).value_or(VectorMetadata{});
  VectorMetadata updated;
  updated.properties = properties.empty() ? std::move(current.properties) : properties;
  updated.document = document ? document : std::move(current.document);

  // Logged like any other write (a record without a code), so it survives a crash.
  WalEntry e;
  // mse_indices stays empty. apply_replayed reads such an entry as a metadata-only update on
  // replay, and the code of the slot is left as it was.
  e.id = id;
  e.gamma = 0.0f;
  e.norm = 0.0f;
  e.metadata_json = updated.to_json();
  e.is_deleted = false;
  std::vector<WalEntry> entries;
  entries.push_back(std::move(e));
  append_log(entries);
  // Memory changes only after the entry is logged, as with deletions.
  metadata_->put(*slot, std::move(updated));
  finish_write(false);
}

// --- statistics --------------------------------------------------------------------------------

EngineStats NorvaneEngine::stats() const {
  EngineStats s;
  s.vector_count = id_pool_.live_count();
  s.segment_count = segments_->segment_count();
  s.buffered_vectors = pending_.size();
  s.dimension = d_;
  s.bits = b_;
  s.total_disk_bytes = segments_->total_disk_size();
  // Sizes come from the backend. A missing file throws, and that throw is taken as zero bytes.
  for (const char* name : {kManifestFile, kMetadataFile, kWalFile, kQuantizerFile, kGraphFile,
                           kGraphIdsFile, kCodesFile, kRawFile}) {
    // The raw file is left out of the total when reranking is off.
    if (name == kRawFile && !rerank_) continue;
    try {
      s.total_disk_bytes += backend_->size(name);
    } catch (const Error&) {
      // A file that is not there adds nothing.
    }
  }
  s.has_index = index_usable();
  s.index_nodes = index_ids_.size();
  s.live_slot_count = codes_->len();
  s.live_codes_bytes = layout_.size() * codes_->len();
  s.live_id_count = id_pool_.live_count();
  s.live_vectors_count = id_pool_.live_count();
  s.live_vectors_bytes_estimate = raw_vectors_ ? raw_slot_size_ * raw_vectors_->len() : 0;
  s.metadata_entries = metadata_->size();
  for (const auto& [slot, md] : metadata_->entries()) {
    // Four bytes per entry for the slot, plus the length of its JSON. An entry that fails to
    // serialize counts the four bytes alone.
    std::uint64_t bytes = 4;
    try {
      bytes += md.to_json().size();
    } catch (const Error&) {
    }
    s.metadata_bytes_estimate += bytes;
  }
  s.ann_slot_count = index_ids_.size();
  s.graph_nodes = graph_node_count();
  s.metadata_index_bytes = metadata_->index().memory_bytes();
  s.metadata_indexed_fields = metadata_->index().indexed_paths();
  // Without a usable index, every live vector counts as unindexed.
  s.unindexed_vectors = s.has_index ? slots_outside_index().size() : id_pool_.live_count();
  s.retired_nodes = retired_count_;
  if (manifest_.index_state) s.index_search_list_size = manifest_.index_state->search_list_size;
  return s;
}

// --- slot records ----------------------------------------------------------------------------

void NorvaneEngine::write_code_record(std::uint32_t slot, const WalEntry& entry) {
  // Packs the indices and checks both parts against the layout before anything is written. Then it
  // writes the record through the mapping and tells the code blocks that this slot changed.
  const Bytes packed = quantizer_->pack_mse_indices(entry.mse_indices);
  NVX_CHECK(packed.size() == layout_.mse_bytes && entry.qjl_bits.size() == layout_.sign_bytes,
            "code record of id '" + entry.id + "' has the wrong size");
  std::span<std::uint8_t> rec = codes_->get_slot_mut(slot);
  NVX_CHECK(rec.size() == layout_.size(), "code slot size mismatch");
  layout_.write(rec.data(), packed, entry.qjl_bits, entry.gamma, entry.norm);
  if (code_blocks_) code_blocks_->note_write(slot);
}

// Used when a logged entry has no raw record of the expected size. The f32 values are then taken
// from the entry's metadata JSON, if it holds them.
void NorvaneEngine::redo_logged_raw_vector(std::uint32_t slot, const std::string& metadata_json) {
  if (!raw_vectors_) return;
  if (const auto raw = Wal::legacy_raw_f32(metadata_json, d_)) write_raw_vector(slot, *raw);
}

// In f16 each dimension takes two bytes and is converted. Otherwise the f32 values are copied as
// they are, four bytes each.
void NorvaneEngine::write_raw_vector(std::uint32_t slot, std::span<const float> raw) {
  if (!raw_vectors_) return;
  NVX_CHECK(raw.size() == d_, "raw vector length mismatch");
  std::span<std::uint8_t> rec = raw_vectors_->get_slot_mut(slot);
  if (raw_precision_ == RerankPrecision::kF16) {
    NVX_CHECK(rec.size() == 2 * d_, "raw slot size mismatch");
    floats_to_halves(raw.data(), raw.size(), rec.data());
  } else {
    NVX_CHECK(rec.size() == 4 * d_, "raw slot size mismatch");
    std::memcpy(rec.data(), raw.data(), 4 * d_);
  }
}

// Copies a record already encoded in the database's precision, as the log holds it. No conversion
// is done here.
void NorvaneEngine::write_raw_record(std::uint32_t slot, ByteView record) {
  if (!raw_vectors_) return;
  std::span<std::uint8_t> rec = raw_vectors_->get_slot_mut(slot);
  NVX_CHECK(rec.size() == record.size(), "raw record size mismatch");
  std::memcpy(rec.data(), record.data(), record.size());
}

// Only the code record is marked. The slot stays allocated in both files until a slot compaction.
void NorvaneEngine::mark_slot_deleted(std::uint32_t slot) {
  layout_.mark_deleted(codes_->get_slot_mut(slot).data());
}

// plans and vectors are parallel, one entry per vector. Each new slot must come out of the
// allocators in the same order as the id pool numbered it. On any Error, both files go back to
// their length before the call.
void NorvaneEngine::reserve_new_slots(const std::vector<SlotPlan>& plans,
                                      const std::vector<const EncodedVector*>& vectors) {
  const std::uint64_t before = id_pool_.slot_count();
  try {
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (!plans[i].is_new) continue;
      NVX_CHECK(codes_->alloc_slot() == plans[i].slot, "code slot out of step with the id pool");
      if (raw_vectors_) {
        NVX_CHECK(raw_vectors_->alloc_slot() == plans[i].slot,
                  "raw slot out of step with the id pool");
      }
    }
    // The files no longer grow: each new slot is written by one task.
    if (raw_vectors_) {
      // Written in parallel only after every allocation is done. A growth could remap the file
      // under a concurrent writer.
      parallel_for(plans.size(), kEncodeGrain, [&](std::size_t i) {
        if (plans[i].is_new) write_raw_vector(plans[i].slot, vectors[i]->raw);
      });
    }
  } catch (const Error&) {
    rollback_new_slots(before);
    throw;
  }
}

// Cuts both files back to slot_count records. Records past that point are then treated as not in
// use.
void NorvaneEngine::rollback_new_slots(std::uint64_t slot_count) {
  for (auto* file : {&*codes_, raw_vectors_ ? &*raw_vectors_ : nullptr}) {
    if (file == nullptr) continue;
    // A failed growth leaves the file unmapped; map it again for the records in use.
    if (!file->is_mapped() && file->capacity() > 0) file->remap();
    file->set_len(slot_count);
  }
}

// A live id is overwritten in its own slot. A new id takes the pool's next slot, which is
// allocated here when the caller has not reserved it (replay). The files must stay in step with
// the pool.
std::uint32_t NorvaneEngine::apply_code(const std::string& id, const WalEntry& entry) {
  if (const auto slot = id_pool_.get_slot(id)) {
    write_code_record(*slot, entry);
    return *slot;
  }
  const std::uint32_t slot = id_pool_.insert(id);
  if (codes_->len() <= slot) {
    // Not reserved by the caller (replay): allocate here.
    NVX_CHECK(codes_->alloc_slot() == slot, "code slot out of step with the id pool");
    if (raw_vectors_) {
      NVX_CHECK(raw_vectors_->alloc_slot() == slot, "raw slot out of step with the id pool");
    }
  }
  write_code_record(slot, entry);
  return slot;
}

}  // namespace norvex::storage::engine
