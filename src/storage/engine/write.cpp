// The write path: single and batch vector writes and the log appends behind them. The flush
// that commits them is in flush.cpp, the slot record writers in records.cpp.
//
// Every write is validated completely (lengths, finite values, ids, metadata encoding)
// before anything is logged. Then it is appended to the log (the moment it becomes durable),
// and only then applied to the id pool, the slot files and the metadata store, in ways that
// cannot fail. Opening the database replays the log onto the last committed state in the
// same way, so an acknowledged write survives a killed process.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/coding.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/half_bulk.h"
#include "common/thread_pool.h"
#include "storage/engine/engine.h"
#include "storage/engine/internal.h"
#include "storage/quantizer_state.h"

namespace norvex::storage::engine {

using namespace internal;

namespace {

std::string already_exists(const std::string& id) { return "ID '" + id + "' already exists"; }
std::string does_not_exist(const std::string& id) { return "ID '" + id + "' does not exist"; }

// The f32 norm, as it is stored. Eight running sums, not one: a single chain of dependent
// adds took a microsecond per vector at d = 768. The order is fixed, so the norm does not
// depend on the CPU.
float f32_norm(std::span<const float> v) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    for (std::size_t j = 0; j < 8; ++j) lanes[j] += v[i + j] * v[i + j];
  }
  for (std::size_t j = 0; i < v.size(); ++i, ++j) lanes[j] += v[i] * v[i];
  const float sum = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) +
                    ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
  return std::sqrt(sum);
}

}  // namespace

// --- validation --------------------------------------------------------------------------

void NorvaneEngine::check_writable() const {
  // A child created by fork() shares the parent's files; only the parent may write them.
  dir_lock_->check_owner();
  if (broken_) {
    throw Error("a flush failed after it was committed (" + *broken_ +
                "); reopen the database to complete it");
  }
}

void NorvaneEngine::begin_write() {
  check_writable();
  // Nothing may be appended before the replayed log is flushed and started afresh (its tail
  // may be torn).
  if (flush_owed_) flush_wal_to_segment();
}

namespace {

// Throws unless `vector` has d components that are finite as 32-bit floats with a finite f32
// norm; reads the components as they will be stored (each rounded to a 32-bit float).
template <typename T>
void check_components(std::span<const T> vector, std::size_t d, const char* what) {
  if (vector.size() != d) {
    throw Error(std::string(what) + " dimension mismatch: expected " + std::to_string(d) +
                ", got " + std::to_string(vector.size()));
  }
  // Components below 2^40 in magnitude (NaN fails the comparison) cannot make the sum of
  // squares overflow at any dimension we accept: a branch-free pass suffices for them.
  constexpr float kSafe = 1099511627776.0f;
  bool all_safe = true;
  for (const T x : vector) all_safe &= std::fabs(static_cast<float>(x)) < kSafe;
  if (all_safe) return;
  float sum = 0.0f;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float x = static_cast<float>(vector[i]);
    if (!std::isfinite(x)) {
      throw Error(std::string(what) + " component " + std::to_string(i) +
                  " is not a finite 32-bit float");
    }
    sum += x * x;
  }
  if (!std::isfinite(std::sqrt(sum))) {
    throw Error(std::string(what) + " norm overflows a 32-bit float");
  }
}

template <typename T>
std::vector<float> checked_components(std::span<const T> vector, std::size_t d, const char* what) {
  check_components(vector, d, what);
  std::vector<float> out(vector.size());
  for (std::size_t i = 0; i < vector.size(); ++i) out[i] = static_cast<float>(vector[i]);
  return out;
}

}  // namespace

std::vector<float> NorvaneEngine::checked_vector(std::span<const double> vector,
                                                 const char* what) const {
  return checked_components(vector, d_, what);
}

std::vector<float> NorvaneEngine::checked_vector(std::span<const float> vector,
                                                 const char* what) const {
  return checked_components(vector, d_, what);
}

void NorvaneEngine::check_room_for_new_id(std::uint64_t slot_count, std::uint64_t id_bytes) {
  // What the id pool would refuse, found before the write is logged.
  if (id_bytes >= kMaxIdBufferBytes) throw Error(kIdBufferFull);
  if (slot_count > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("slot numbers exhausted; flush to compact the database");
  }
}

void NorvaneEngine::check_id(const std::string& id) const {
  // The id pool refuses these too, but only after the write would have been logged.
  if (id.size() > kMaxIdBytes) {
    throw Error("id is too long (" + std::to_string(id.size()) + " bytes, max " +
                std::to_string(kMaxIdBytes) + ")");
  }
  if (!is_valid_utf8(id)) throw Error("id is not valid UTF-8");
}

// --- encoding ------------------------------------------------------------------------------

NorvaneEngine::EncodedVector NorvaneEngine::encode_vector(std::span<const float> v) const {
  // The unit vector in this thread's buffer: a batch encodes on the pool, where allocating
  // per row made the threads contend in the allocator.
  thread_local std::vector<float> t_unit;
  const float norm = f32_norm(v);
  t_unit.assign(v.begin(), v.end());
  if (norm > kMinNorm) {
    for (float& x : t_unit) x /= norm;
  }
  EncodedVector out;
  out.norm = normalize_ ? 1.0f : norm;
  out.code = quantizer_->quantize(t_unit);
  if (raw_vectors_) {
    const std::span<const float> raw = normalize_ ? std::span<const float>(t_unit) : v;
    out.raw.assign(raw.begin(), raw.end());
  }
  return out;
}

WalEntry NorvaneEngine::make_entry(const std::string& id, EncodedVector& v,
                                   std::string metadata_json) const {
  WalEntry e;
  e.id = id;
  e.mse_indices = std::move(v.code.mse_indices);
  e.qjl_bits = std::move(v.code.qjl_bits);
  e.gamma = static_cast<float>(v.code.gamma);
  e.norm = v.norm;
  e.metadata_json = std::move(metadata_json);
  e.is_deleted = false;
  if (raw_vectors_) e.raw = raw_record(v.raw);
  return e;
}

Bytes NorvaneEngine::raw_record(std::span<const float> raw) const {
  NVX_CHECK(raw.size() == d_, "raw vector length mismatch");
  Bytes out(static_cast<std::size_t>(raw_slot_size_));
  if (raw_precision_ == RerankPrecision::kF16) {
    floats_to_halves(raw.data(), raw.size(), out.data());
  } else {
    for (std::size_t i = 0; i < raw.size(); ++i) store_le<float>(out.data() + 4 * i, raw[i]);
  }
  return out;
}

void NorvaneEngine::append_log(const std::vector<WalEntry>& entries, bool sync) {
  sync = sync || sync_writes_;
  std::vector<Bytes> frames = wal_->frames(entries);
  // wal.log was removed or replaced while open: appends to the old file would survive no
  // crash. Start a new log that holds every entry since the last flush first.
  if (wal_->detached()) {
    wal_->reset();
    if (sync) sync_dir(local_dir_);
    std::vector<ByteView> earlier;
    earlier.reserve(pending_.size());
    for (const PendingEntry& p : pending_) earlier.emplace_back(p.frame);
    wal_->append_frames(earlier, false);
  }
  std::vector<ByteView> views(frames.begin(), frames.end());
  wal_->append_frames(views, sync);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    pending_.push_back({entries[i].id, entries[i].is_deleted, std::move(frames[i])});
  }
}

// --- index lifetime and persisted state ---------------------------------------------------

void NorvaneEngine::invalidate_index() {
  if (!manifest_.index_state && index_ids_.empty()) return;
  index_ids_.clear();
  manifest_.index_state.reset();
  reset_kept_state();
  index_ids_dirty_ = true;
  maybe_persist_state(false);
}

void NorvaneEngine::maybe_persist_state(bool force) {
  if (!force && !index_ids_dirty_) return;
  if (index_ids_dirty_) {
    mark_remote_dirty();
    save_index_ids(index_ids_, local_dir_, *backend_);
    index_ids_dirty_ = false;
  }
  persist_manifest();
}

void NorvaneEngine::persist_manifest() {
  storage::persist_manifest(manifest_, local_dir_, *backend_);
}

void NorvaneEngine::finish_write(bool vectors_changed, bool may_flush) {
  try {
    // A kept index has retired the nodes of the slots written (retire_index_slots).
    if (vectors_changed && !index_kept()) invalidate_index();
    manifest_.vector_count = id_pool_.live_count();
    if (may_flush && pending_.size() >= wal_flush_threshold_) flush_wal_to_segment();
  } catch (const Error& e) {
    // The write itself is logged and applied: a caller that retried it would meet an "already
    // exists", or apply it twice.
    throw StoredWriteError(std::string("write stored; the flush that followed it failed: ") +
                           e.what());
  }
}

// --- single writes -------------------------------------------------------------------------

void NorvaneEngine::write_vector_entry(const std::string& id, std::span<const double> vector,
                                       const PropertyMap& properties,
                                       const std::optional<std::string>& document) {
  begin_write();
  check_id(id);
  std::vector<float> v = checked_vector(vector, "vector");
  VectorMetadata metadata{properties, document};
  std::string json = metadata.to_json();

  EncodedVector encoded = encode_vector(v);
  std::vector<WalEntry> entries;
  entries.push_back(make_entry(id, encoded, std::move(json)));

  const std::uint64_t slot_count = id_pool_.slot_count();
  SlotPlan plan;
  if (const auto slot = id_pool_.get_slot(id)) {
    plan = {*slot, false};
  } else {
    check_room_for_new_id(slot_count, id_pool_.byte_count());
    plan = {static_cast<std::uint32_t>(slot_count), true};
  }
  reserve_new_slots({plan}, {&encoded});
  try {
    append_log(entries, !plan.is_new && overwrites_committed(plan.slot));
  } catch (const Error&) {
    if (plan.is_new) rollback_new_slots(slot_count);
    throw;
  }

  const std::uint32_t slot = apply_code(id, entries[0]);
  NVX_CHECK(slot == plan.slot, "id pool handed out an unexpected slot");
  if (!plan.is_new) write_raw_vector(slot, encoded.raw);
  metadata_->put(slot, std::move(metadata));
  retire_index_slots({&slot, 1});
  finish_write(true);
}

void NorvaneEngine::insert_with_document(const std::string& id, std::span<const double> vector,
                                         const PropertyMap& properties,
                                         const std::optional<std::string>& document) {
  begin_write();
  if (id_pool_.get_slot(id)) throw Error(already_exists(id));
  write_vector_entry(id, vector, properties, document);
}

void NorvaneEngine::update_with_document(const std::string& id, std::span<const double> vector,
                                         const PropertyMap& properties,
                                         const std::optional<std::string>& document) {
  begin_write();
  if (!id_pool_.get_slot(id)) throw Error(does_not_exist(id));
  write_vector_entry(id, vector, properties, document);
}

// --- batch writes --------------------------------------------------------------------------

std::string batch_partly_stored(std::size_t stored, std::size_t total, std::string_view reason) {
  // Built by appends: GCC 12 reports a false -Wrestrict on a chain of string additions.
  std::string text = "batch partly stored: its first ";
  text += std::to_string(stored);
  text += " of ";
  text += std::to_string(total);
  text += " records were written; the rest failed: ";
  text += reason;
  return text;
}

std::string repeated_id(std::string_view id, std::size_t first, std::size_t second) {
  return "ID '" + std::string(id) + "' appears twice in the batch, at positions " +
         std::to_string(first) + " and " + std::to_string(second);
}

std::optional<std::string> repeated_insert_id(std::span<const std::string> ids) {
  std::unordered_map<std::string_view, std::size_t> first;
  first.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto [it, added] = first.emplace(ids[i], i);
    if (!added) return repeated_id(ids[i], it->second, i);
  }
  return std::nullopt;
}

void NorvaneEngine::validate_batch(const std::vector<BatchWriteItem>& items, WriteMode mode,
                                   std::vector<EncodedVector>& encoded,
                                   std::vector<std::string>& jsons) const {
  // Validate the whole call first, so that bad input changes nothing: ids, lengths, values,
  // the mode against the id pool as the earlier items of the call leave it, and metadata.
  // The checks of one item alone run on the pool; the first failure in item order is reported.
  // An item's own failures, in the order the serial checks below need them.
  std::vector<std::exception_ptr> input_failures(items.size());
  std::vector<std::exception_ptr> metadata_failures(items.size());
  parallel_for(items.size(), kEncodeGrain, [&](std::size_t i) {
    try {
      check_id(items[i].id);
      // A view is copied first: the values checked are the values encoded, whatever the
      // caller's buffer does meanwhile.
      thread_local std::vector<float> t_row;
      std::span<const float> v(items[i].vector);
      if (!items[i].view.empty()) {
        t_row.assign(items[i].view.begin(), items[i].view.end());
        v = t_row;
      }
      check_components(v, d_, "vector");
      // Encoded while the vector is in cache: encoding changes nothing stored.
      encoded[i] = encode_vector(v);
    } catch (...) {
      input_failures[i] = std::current_exception();
    }
    try {
      jsons[i] = VectorMetadata{items[i].properties, items[i].document}.to_json();
    } catch (...) {
      metadata_failures[i] = std::current_exception();
    }
  });
  {
    std::unordered_map<std::string_view, std::size_t> added;  // new ids: their first item
    std::uint64_t slot_count = id_pool_.slot_count();
    std::uint64_t id_bytes = id_pool_.byte_count();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const BatchWriteItem& item = items[i];
      if (input_failures[i]) std::rethrow_exception(input_failures[i]);
      const auto earlier = added.find(item.id);
      if (mode == WriteMode::kInsert && earlier != added.end()) {
        // Named as such: "already exists" would send the caller looking in the database.
        throw Error(repeated_id(item.id, earlier->second, i));
      }
      const bool present = earlier != added.end() || id_pool_.get_slot(item.id).has_value();
      if (mode == WriteMode::kInsert && present) throw Error(already_exists(item.id));
      if (mode == WriteMode::kUpdate && !present) throw Error(does_not_exist(item.id));
      if (!present) {
        added.emplace(item.id, i);
        check_room_for_new_id(slot_count++, id_bytes);
        id_bytes += item.id.size();
      }
      if (metadata_failures[i]) std::rethrow_exception(metadata_failures[i]);
    }
  }
}

void NorvaneEngine::insert_many_with_mode(std::vector<BatchWriteItem> items, WriteMode mode,
                                          bool may_flush) {
  begin_write();
  std::vector<EncodedVector> encoded(items.size());
  std::vector<std::string> jsons(items.size());
  validate_batch(items, mode, encoded, jsons);

  for (std::size_t begin = 0; begin < items.size(); begin += kBatchChunk) {
    try {
      write_batch_chunk(items, encoded, jsons, begin, std::min(items.size(), begin + kBatchChunk));
    } catch (const Error& e) {
      if (begin == 0) throw;  // nothing stored
      // The earlier chunks are logged and applied: a caller that retried the whole batch would
      // meet an "already exists".
      throw Error(batch_partly_stored(begin, items.size(), e.what()));
    }
  }
  finish_write(true, may_flush);
}

void NorvaneEngine::write_batch_chunk(std::vector<BatchWriteItem>& items,
                                      std::vector<EncodedVector>& encoded,
                                      std::vector<std::string>& jsons, std::size_t begin,
                                      std::size_t end) {
  // Slots: existing ids keep theirs; new ids take the next numbers in item order (an id
  // repeated within the chunk keeps the slot of its first occurrence).
  const std::uint64_t slot_count = id_pool_.slot_count();
  std::uint64_t next = slot_count;
  std::unordered_map<std::string_view, std::uint32_t> chunk_new;
  std::vector<SlotPlan> plans(end - begin);
  std::vector<const EncodedVector*> plan_vectors(end - begin);
  std::vector<WalEntry> entries;
  entries.reserve(end - begin);
  bool overwrites = false;
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& id = items[i].id;
    SlotPlan& plan = plans[i - begin];
    if (const auto slot = id_pool_.get_slot(id)) {
      plan = {*slot, false};
    } else if (const auto it = chunk_new.find(id); it != chunk_new.end()) {
      plan = {it->second, false};
    } else {
      plan = {static_cast<std::uint32_t>(next++), true};
      chunk_new.emplace(id, plan.slot);
    }
    overwrites = overwrites || (!plan.is_new && overwrites_committed(plan.slot));
    plan_vectors[i - begin] = &encoded[i];
    entries.push_back(make_entry(id, encoded[i], std::move(jsons[i])));
  }

  reserve_new_slots(plans, plan_vectors);
  try {
    append_log(entries, overwrites);
  } catch (const Error&) {
    rollback_new_slots(slot_count);
    throw;
  }

  // The id pool in item order; then the records, each slot written once by the last item
  // that names it, on the pool.
  std::vector<std::pair<std::uint32_t, VectorMetadata>> metadata;
  metadata.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const SlotPlan& plan = plans[i - begin];
    if (plan.is_new) {
      NVX_CHECK(id_pool_.insert(items[i].id) == plan.slot, "id pool handed out an unexpected slot");
    }
    metadata.emplace_back(
        plan.slot, VectorMetadata{std::move(items[i].properties), std::move(items[i].document)});
  }
  std::vector<bool> superseded(end - begin, false);
  if (chunk_new.size() < end - begin) {
    std::unordered_set<std::uint32_t> later;
    for (std::size_t j = end - begin; j-- > 0;) {
      superseded[j] = !later.insert(plans[j].slot).second;
    }
  }
  parallel_for(end - begin, kEncodeGrain, [&](std::size_t j) {
    if (superseded[j]) return;
    write_code_record(plans[j].slot, entries[j]);
    if (!plans[j].is_new) write_raw_vector(plans[j].slot, encoded[begin + j].raw);
  });
  metadata_->put_many(std::move(metadata));
  std::vector<std::uint32_t> rewritten;
  for (const SlotPlan& plan : plans) {
    if (!plan.is_new) rewritten.push_back(plan.slot);
  }
  retire_index_slots(rewritten);
}

}  // namespace norvex::storage::engine
