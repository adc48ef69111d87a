// NorvaneEngine: one open database rooted in one local directory and mirrored to one storage
// backend. The engine has no locks of its own: the caller serialises writers against readers
// (const methods may run concurrently with each other; non-const methods need exclusive
// access). Expected failures throw norvex::Error (its text is shown to the user unchanged);
// violated internal invariants throw norvex::Fault.
//
// The work is split by concern: open.cpp (open, close, replay), write.cpp (write path and
// flush), records.cpp (get, delete, counts, listings, stats), search.cpp (exhaustive search),
// index.cpp (graph build and the search entry point).
//
// Durability: a write call is validated completely, then appended to wal.log, and only then
// applied to the id pool, the slot files and the metadata store; once it has returned it
// survives a killed process. A flush makes the live state durable with the reset of the log
// as its single commit point: the next id table and metadata (and, when deleted slots are
// squeezed out, the compacted slot files) are first staged complete under other names, then
// the log is reset, then the staged files are renamed into place. Open finishes a flush that
// was committed but not installed, drops one that was not committed, and replays every
// logged entry, in order, onto the committed state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/json.h"
#include "common/work_control.h"
#include "quantizer/prod.h"
#include "storage/backend.h"
#include "storage/code_blocks.h"
#include "storage/code_record.h"
#include "storage/dir_lock.h"
#include "storage/graph/graph.h"
#include "storage/id_pool.h"
#include "storage/live_codes.h"
#include "storage/manifest.h"
#include "storage/metadata.h"
#include "storage/metric.h"
#include "storage/remote_store.h"
#include "storage/segment.h"
#include "storage/wal.h"

namespace norvex::storage::engine {

// What a write call has done when it returns. kOs: its log entry is written through to the
// operating system (it survives a killed process). kFsync: the log is also synced to stable
// storage (it survives a power cut). Either way a flush is durable against a power cut.
enum class Durability : std::uint8_t { kOs = 0, kFsync = 1 };

// The largest dimension a database may have: every structure sized by it (the rotation, a
// query's tables) stays allocatable, and a mistyped dimension fails before any allocation.
inline constexpr std::uint64_t kMaxDimension = 65536;
// The largest table of levels per coordinate a query may need (padded dimension times the
// levels of the scalar codebook), in entries: 256 MiB of floats.
inline constexpr std::uint64_t kMaxQueryTableEntries = std::uint64_t{1} << 26;

struct OpenOptions {
  std::string uri;        // storage URI (the binding passes the local directory itself)
  std::string local_dir;  // the database directory
  std::uint64_t d = 0;
  std::uint64_t b = 4;
  std::uint64_t seed = 42;
  DistanceMetric metric = DistanceMetric::kIp;
  bool rerank = true;
  bool fast_mode = false;
  RerankPrecision rerank_precision = RerankPrecision::kDisabled;
  std::optional<std::uint64_t> wal_flush_threshold;  // default 5000
  bool normalize = false;
  Durability durability = Durability::kOs;
  // An object store holding the durable copy of the database ("s3://bucket/prefix"; see
  // remote_store.h), with its options (s3_protocol.h). Empty: none. The local directory is then
  // the working directory: an open without a manifest there restores the newest published
  // generation, and every flush and close publishes the next one.
  std::string remote_uri;
  std::map<std::string, std::string> remote_options;
};

// Batch write modes.
enum class WriteMode : std::uint8_t { kInsert = 0, kUpsert = 1, kUpdate = 2 };

struct BatchWriteItem {
  std::string id;
  std::vector<float> vector;  // d components
  PropertyMap properties;
  std::optional<std::string> document;
  // If not empty, read in place of `vector`: d components that stay readable during the call.
  std::span<const float> view = {};
};

// The error of a write call whose write is stored (logged and applied) but whose automatic
// flush failed.
class StoredWriteError : public Error {
 public:
  using Error::Error;
};

// The error of a batch written in several steps when a step after the first fails: the
// records before it are stored, and a caller retrying the whole batch must know.
std::string batch_partly_stored(std::size_t stored, std::size_t total, std::string_view reason);

// The first id given twice in an insert batch: "ID '{}' appears twice in the batch, at
// positions {} and {}" (0-based), or nothing when the ids are distinct.
std::optional<std::string> repeated_insert_id(std::span<const std::string> ids);
// Its text for one pair of positions.
std::string repeated_id(std::string_view id, std::size_t first, std::size_t second);

struct SearchResult {
  std::string id;  // empty if the slot no longer has a live id
  double score = 0.0;
  VectorMetadata metadata;
};

struct GetResult {
  std::string id;
  VectorMetadata metadata;
};

struct EngineStats {
  std::uint64_t vector_count = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t buffered_vectors = 0;
  std::uint64_t dimension = 0;
  std::uint64_t bits = 0;
  std::uint64_t total_disk_bytes = 0;
  bool has_index = false;
  std::uint64_t index_nodes = 0;
  std::uint64_t live_codes_bytes = 0;
  std::uint64_t live_slot_count = 0;
  std::uint64_t live_id_count = 0;
  std::uint64_t live_vectors_count = 0;
  std::uint64_t live_vectors_bytes_estimate = 0;
  std::uint64_t metadata_entries = 0;
  std::uint64_t metadata_bytes_estimate = 0;
  std::uint64_t ann_slot_count = 0;
  std::uint64_t graph_nodes = 0;
  // The metadata indexes in memory: roughly their bytes, and the fields they answer.
  std::uint64_t metadata_index_bytes = 0;
  std::uint64_t metadata_indexed_fields = 0;
  // Live vectors a search finds outside the graph (all of them without a usable index).
  std::uint64_t unindexed_vectors = 0;
  // Nodes of a kept index whose vectors were deleted or rewritten.
  std::uint64_t retired_nodes = 0;
  // The index's default search list size; 0 without an index.
  std::uint64_t index_search_list_size = 0;
};

class NorvaneEngine {
 public:
  // Creates a new database or opens and validates an existing one, repairs what an
  // interrupted run left behind (replaying the log) and loads every component.
  static std::unique_ptr<NorvaneEngine> open_with_options(const OpenOptions& options);

  ~NorvaneEngine();
  NorvaneEngine(const NorvaneEngine&) = delete;
  NorvaneEngine& operator=(const NorvaneEngine&) = delete;

  // Flushes, trims the slot files to the slots in use and persists the manifest. The engine
  // stays usable. With a remote store, publishes what changed as the next generation.
  void close();
  // The object store's URI, empty without one.
  std::string remote_uri() const { return remote_ ? remote_->uri() : std::string(); }

  // Checks a later open of this engine's directory against it, as open_with_options checks a
  // stored manifest: the same dimension, bit width and metric (the same messages).
  void check_reopen(const OpenOptions& options) const;
  Durability durability() const { return sync_writes_ ? Durability::kFsync : Durability::kOs; }
  bool normalizes() const { return normalize_; }
  // The stored settings (its index state and vector count change under the write lock).
  const Manifest& manifest() const { return manifest_; }
  std::uint64_t wal_flush_threshold() const { return wal_flush_threshold_; }

  // --- writes (exclusive access) ---------------------------------------------------------
  // Every vector argument must have exactly d finite components (an Error naming both
  // lengths otherwise); ids must be valid UTF-8 of at most 65535 bytes. A refused call has
  // changed nothing. A batch is validated whole (lengths, values, ids, modes, metadata)
  // before its first chunk is written; an I/O error part-way leaves the earlier chunks
  // applied.
  void write_vector_entry(const std::string& id, std::span<const double> vector,
                          const PropertyMap& properties,
                          const std::optional<std::string>& document);  // upsert
  void insert_with_document(const std::string& id, std::span<const double> vector,
                            const PropertyMap& properties,
                            const std::optional<std::string>& document);
  void update_with_document(const std::string& id, std::span<const double> vector,
                            const PropertyMap& properties,
                            const std::optional<std::string>& document);
  // may_flush false: see finish_write.
  void insert_many_with_mode(std::vector<BatchWriteItem> items, WriteMode mode,
                             bool may_flush = true);
  // Writes the pending entries as a segment and commits the live state (see above). Every file
  // the commit makes visible is synced before it, and the commit itself before anything is
  // installed, so that a power cut leaves the last committed state or the new one. With a
  // remote store, then publishes the new state (also when nothing was pending but something
  // changed since the last publish, such as a graph index).
  void flush_wal_to_segment();

  // Returns whether the id existed. (`delete` is a C++ keyword.)
  bool delete_id(const std::string& id);
  // Deletes the live ids among `ids` (each once); returns how many.
  std::uint64_t delete_batch(const std::vector<std::string>& ids);
  std::uint64_t delete_where(const PropertyMap& filter);
  // Replaces the properties (when `properties` is not empty) and the document (when given).
  // Logged, so it survives a crash; the code and the graph index are untouched.
  void update_metadata_only(const std::string& id, const PropertyMap& properties,
                            const std::optional<std::string>& document);
  // Flushes, then builds the graph index over every live vector (nodes in the byte order of
  // their ids) and records it in the manifest. An empty database builds nothing and keeps
  // its index state. An error or a cancel during the build leaves the previous index as it
  // was, usable; an error from writing graph.bin on keeps the previous index state, but no
  // graph is loaded, so searches are exhaustive until the next successful build.
  // `control`, when given, receives the build's progress and is polled for a cancel, which
  // throws Cancelled (see build_graph_bytes); it must outlive the call.
  //
  // keep_on_write keeps the index across vector writes: a write or deletion retires the node
  // of its slot (searches pass through it and never return it), new and rewritten vectors
  // are searched exhaustively beside the graph, and the flush that renumbers the slots
  // renumbers the index with them. Called again with keep_on_write on such an index built
  // with the same max_degree, ef_construction and alpha, and with at most a quarter of its
  // nodes retired, it adds the vectors outside the graph to it instead of building anew.
  void create_index_with_params(std::uint64_t max_degree, std::uint64_t ef_construction,
                                std::uint64_t search_list_size, double alpha,
                                std::uint64_t n_refinements, WorkControl* control = nullptr,
                                bool keep_on_write = false);
  // Raises the index's stored search list size (the default of searches) until the searches of
  // 200 of the indexed vectors, each for its own nearest others, find 0.97 of what the
  // exhaustive search finds (recall@10), in steps of half the size, up to
  // max(current, min(2048, node count)); never lowers it. For create_index without a search
  // list size: how deep a walk must go depends on the data, and a fixed default is short of
  // recall on hard data. Without an index nothing happens.
  void fit_search_list_size();
  // The same with the graph build's knobs, for tests and benchmarks (a fixed seed makes the
  // build repeatable).
  void create_index_with_options(std::uint64_t max_degree, std::uint64_t ef_construction,
                                 std::uint64_t search_list_size, double alpha,
                                 std::uint64_t n_refinements, const GraphBuildOptions& options,
                                 WorkControl* control = nullptr, bool keep_on_write = false);

  // --- reads (shared access) -------------------------------------------------------------
  std::optional<GetResult> get(const std::string& id) const;
  std::vector<std::optional<GetResult>> get_many(const std::vector<std::string>& ids) const;
  // The stored vector of each id, row after row into `out` (ids.size() x d values): the raw
  // vector when raw vectors are kept, else the reconstruction of its code scaled by its stored
  // norm. Returns the position of the first id that is not live (out is then unspecified), or
  // nothing when every id was found.
  std::optional<std::size_t> stored_vectors(const std::vector<std::string>& ids,
                                            std::span<float> out) const;
  std::uint64_t count_with_filter(const std::optional<PropertyMap>& filter) const;
  std::vector<std::string> list_with_filter_page(const std::optional<PropertyMap>& filter,
                                                 std::optional<std::uint64_t> limit,
                                                 std::uint64_t offset) const;
  std::unordered_map<std::string, std::uint64_t> list_metadata_values(
      const std::string& field) const;
  // Every live id in ascending slot order.
  std::vector<std::string> list_all_ids() const;
  // The live ids matching `filter`, in slot order, found by evaluating the filter on every
  // record instead of planning it over the metadata indexes: the reference for tests.
  std::vector<std::string> list_ids_evaluated(const PropertyMap& filter) const;
  EngineStats stats() const;

  // The single search entry: the graph when asked for and usable, else exhaustive. The query
  // must have d finite components (an Error otherwise). At most k results, best first.
  // upper_beam: the width of the graph walk's beam on the levels above the bottom one (at
  // least 1, an Error otherwise; default kGraphUpperBeam).
  std::vector<SearchResult> search_with_filter_and_ann(
      std::span<const double> query, std::uint64_t k, const std::optional<PropertyMap>& filter,
      std::optional<std::uint64_t> search_list_size, bool use_ann,
      std::optional<std::uint64_t> upper_beam = std::nullopt) const;
  // Scores every live slot (or the given candidate slots, which must be below the slot
  // count) against the query as given (length d), keeps the best 10 * top_k (top_k without
  // reranking), reranks them, and returns the best top_k. Equal scores keep slot order.
  std::vector<SearchResult> exhaustive_search_simd(
      std::span<const double> query, std::uint64_t top_k, const std::optional<PropertyMap>& filter,
      const std::vector<std::uint32_t>* candidates) const;
  // exhaustive_search_simd of every query over all live slots, without candidates: the same
  // results, query by query, with the codes read once per group of queries.
  std::vector<std::vector<SearchResult>> exhaustive_search_batch(
      std::span<const std::vector<double>> queries, std::uint64_t top_k,
      const std::optional<PropertyMap>& filter) const;
  // search_with_filter_and_ann of every query, in order, with these arguments: the same
  // results. An invalid query fails the whole call (the first one's error).
  std::vector<std::vector<SearchResult>> search_batch_with_filter_and_ann(
      std::span<const std::vector<double>> queries, std::uint64_t k,
      const std::optional<PropertyMap>& filter, std::optional<std::uint64_t> search_list_size,
      bool use_ann, std::optional<std::uint64_t> upper_beam = std::nullopt) const;

  std::uint64_t dimension() const;
  DistanceMetric metric() const;
  const std::string& local_dir() const;

  // --- slot readers shared by the searches and the graph build (shared access) ----------
  // The code record of a slot: n unpacked indices, the sign bytes (borrowed from the
  // mapping, valid while the caller holds shared access), gamma and the stored norm.
  struct SlotCode {
    std::vector<std::uint16_t> mse_indices;
    ByteView qjl_bits;
    float gamma = 0.0f;
    float norm = 0.0f;
  };
  SlotCode live_codes_at_slot(std::uint32_t slot) const;
  // The raw vector of a slot widened to f64; d zeros when raw vectors are not kept.
  std::vector<double> live_raw_vector_at_slot(std::uint32_t slot) const;
  // out[i] = score_vectors_with_metric(metric, query, live_raw_vector_at_slot(slots[i])), the
  // same bits, several vectors per pass and without a vector per slot. Both read the records
  // with pread (LiveCodesFile::read_slots), not through the mapping, so that the raw vectors
  // never accumulate in the resident set; a failed read is an Error.
  void score_raw_vectors(std::span<const double> query, std::span<const std::uint32_t> slots,
                         std::span<double> out) const;
  // The exact score of each slot for reranking: from its raw vector when raw vectors are kept,
  // else from the vector reconstructed from its code and scaled by its stored norm.
  void rerank_scores(std::span<const double> query, std::span<const std::uint32_t> slots,
                     std::span<double> out) const;
  // The vectors of the slots rebuilt from their codes, each scaled by its stored norm.
  std::vector<std::vector<double>> reconstruct_slots(std::span<const std::uint32_t> slots) const;
  // Search results for the slots, in their order, with ids and metadata attached.
  std::vector<SearchResult> results_for(std::span<const std::uint32_t> slots,
                                        std::span<const double> scores) const;
  bool has_raw_vectors() const { return raw_vectors_.has_value(); }
  // How many candidates a reranking search rescores exactly, per result asked for: the
  // exhaustive search reranks the best factor * top_k by code score, the graph search the best
  // factor * k of its walk (at most all of them). 0 restores the fixed counts of before
  // (exhaustive 10 * top_k, graph every walk result). For measurements (bench/rescore.py,
  // through a test hook); not thread-safe against searches.
  void set_rerank_factor(std::uint64_t factor) { rerank_factor_ = factor; }
  std::uint64_t rerank_factor() const { return rerank_factor_; }
  // How many of its best candidates by code score an exhaustive reranking search rescores.
  std::uint64_t rescored_count(std::uint64_t top_k) const;

 private:
  NorvaneEngine();

  // A vector ready to be logged and applied: its code and the raw record kept for reranking.
  struct EncodedVector {
    std::vector<float> raw;  // as stored in live_vectors.bin (d components); empty without it
    float norm = 0.0f;       // the stored norm
    quantizer::Code code;
  };
  // A logged write not yet flushed: what its segment record needs, and its log frame, written
  // again when the log has to be started over.
  struct PendingEntry {
    std::string id;
    bool is_deleted = false;
    Bytes frame;
  };
  // Where each write lands: an existing slot, or a new one the id pool hands out next.
  struct SlotPlan {
    std::uint32_t slot = 0;
    bool is_new = false;
  };

  // open.cpp
  void create_database(const OpenOptions& options);
  // Makes the log's reset at open durable; a failure only leaves it to the next flush.
  void sync_dir_quietly();
  void recover_staged_files(bool log_has_entries);
  void restore_from_backend(const char* name);
  void open_slot_files();
  void check_loaded_state();
  void start_rebuild();
  void check_index_ids();
  void apply_replayed(const WalEntry& entry);

  // write.cpp
  std::vector<float> checked_vector(std::span<const double> vector, const char* what) const;
  std::vector<float> checked_vector(std::span<const float> vector, const char* what) const;
  void check_id(const std::string& id) const;
  static void check_room_for_new_id(std::uint64_t slot_count, std::uint64_t id_bytes);
  EncodedVector encode_vector(std::span<const float> v) const;
  // The checks of a batch (see insert_many_with_mode); takes each item's vector and fills its
  // encoding and metadata JSON.
  void validate_batch(const std::vector<BatchWriteItem>& items, WriteMode mode,
                      std::vector<EncodedVector>& encoded, std::vector<std::string>& jsons) const;
  // Logs and applies items [begin, end) of a validated batch (their encodings and metadata
  // JSON are moved out).
  void write_batch_chunk(std::vector<BatchWriteItem>& items, std::vector<EncodedVector>& encoded,
                         std::vector<std::string>& jsons, std::size_t begin, std::size_t end);
  // Moves the code out of v.
  WalEntry make_entry(const std::string& id, EncodedVector& v, std::string metadata_json) const;
  // The record of `raw` in live_vectors.bin (f32 or binary16). A vector write's log entry
  // carries it: replay writes it back whatever the slot file lost.
  Bytes raw_record(std::span<const float> raw) const;
  // Appends the entries to the log and to the pending buffer. Called once they are known to
  // apply (the application that follows cannot fail). With `sync` (or kFsync durability) the
  // log is synced before the call returns.
  void append_log(const std::vector<WalEntry>& entries, bool sync = false);
  // Whether a write to `slot` overwrites a record of the last committed state in place: its
  // log entry must then be synced first, or a power cut could keep the new record beside the
  // old metadata (the mapped page may reach the disk before the log does).
  bool overwrites_committed(std::uint32_t slot) const { return slot < committed_slots_; }
  // may_flush false leaves the threshold check to a later call (the binding splits one batch
  // into several calls; the batch is compared once, after its last). An error after the write
  // was logged says so: the write is stored, and a retry must not be made.
  void finish_write(bool vectors_changed, bool may_flush = true);
  void check_writable() const;
  // check_writable, then the flush that open could not complete (see flush_owed_).
  void begin_write();

  // Graph index lifetime: drops the index in memory; the manifest is rewritten at once
  // when it still describes a usable index (the vector set no longer matches it).
  void invalidate_index();
  // With a kept index, retires the nodes that stand for these slots, whose vectors were
  // rewritten or deleted (kept_index.cpp); nothing otherwise.
  void retire_index_slots(std::span<const std::uint32_t> slots);
  void maybe_persist_state(bool force);
  void persist_manifest();

  // flush.cpp
  struct StagedFlush;
  void stage_durable_state(StagedFlush& staged);
  void discard_staged(StagedFlush& staged);
  void install_staged(StagedFlush& staged);
  void mirror_live_files();

  // remote.cpp
  // Records that the working directory is about to change from what was last published.
  void mark_remote_dirty();
  // Publishes the local state as the next generation when it changed and holds no unflushed
  // log entries.
  void publish_remote();

  // records.cpp
  // The slot records: what a write or a replayed entry puts into the slot files.
  // Allocates the slots of new ids in both slot files and writes their raw vectors, before
  // the log append: a replayed insert then always finds its raw vector. Undone by
  // rollback_new_slots when the append fails.
  void reserve_new_slots(const std::vector<SlotPlan>& plans,
                         const std::vector<const EncodedVector*>& vectors);
  void rollback_new_slots(std::uint64_t slot_count);
  // Applies one logged upsert to the id pool and the slot files; returns the slot.
  std::uint32_t apply_code(const std::string& id, const WalEntry& entry);
  void write_code_record(std::uint32_t slot, const WalEntry& entry);
  void write_raw_vector(std::uint32_t slot, std::span<const float> raw);
  void write_raw_record(std::uint32_t slot, ByteView record);
  // Logs of earlier versions carried an update's raw vector as hex under "raw_f32" in the
  // metadata JSON; replay still redoes it from there.
  void redo_logged_raw_vector(std::uint32_t slot, const std::string& metadata_json);
  void mark_slot_deleted(std::uint32_t slot);

  // Reads.
  // Every live slot in ascending order (the slots IdPool::iter_active lists).
  std::vector<std::uint32_t> live_slots() const;
  // The slots an exhaustive search scans, ascending: those passing `filter`, else
  // `candidates`, else every live slot.
  struct ScanSlots {
    std::vector<std::uint32_t> owned;
    // Set when `list` is a prefix of the shared 0, 1, 2, ... (every slot); holds it.
    std::shared_ptr<const std::vector<std::uint32_t>> shared;
    std::span<const std::uint32_t> list;
    bool every_slot() const { return shared != nullptr; }
  };
  ScanSlots scan_slots(const std::optional<PropertyMap>& filter,
                       const std::vector<std::uint32_t>* candidates) const;
  // The query as the searches score it: checked (an Error for a vector the database could not
  // store) and normalised when the database normalises its vectors.
  std::vector<double> searchable_query(std::span<const double> query) const;
  // Whether searches rerank their candidates (see exhaustive_search_simd).
  bool reranks() const;
  // An Error when the codes are not mapped; a fault when a slot has no record.
  void check_scan_slots(const ScanSlots& slots) const;
  // filtered.cpp: the slots a filter selects, planned over the metadata indexes.
  // The slots, in order, whose metadata exists and matches the filter.
  std::vector<std::uint32_t> filter_slots(std::vector<std::uint32_t> slots,
                                          const PropertyMap& filter) const;
  // The same by evaluating the filter on each slot's metadata.
  std::vector<std::uint32_t> filter_slots_evaluated(std::vector<std::uint32_t> slots,
                                                    const PropertyMap& filter) const;
  // The slots whose metadata exists and matches the filter: every such live slot, or, with
  // live_only false, every such slot below the slot count.
  SlotBitmap matching_slots(const PropertyMap& filter, bool live_only = true) const;
  // The matching slots among `candidates` (in their order), or among the live slots.
  std::vector<std::uint32_t> filtered_slots(const PropertyMap& filter,
                                            const std::vector<std::uint32_t>* candidates) const;
  static std::vector<std::uint32_t> slots_in(const SlotBitmap& slots);
  // list_metadata_values from the indexes, or nothing when they do not hold the field.
  std::optional<std::unordered_map<std::string, std::uint64_t>> indexed_metadata_values(
      const std::string& field) const;
  std::vector<std::string> ids_of(const std::vector<std::uint32_t>& slots) const;
  std::uint64_t delete_ids(const std::vector<std::string>& ids);

  // The graph index (open.cpp). Usable when the manifest has an index state, the node list
  // is not empty and matches it, and the graph is loaded with at least one node.
  void open_graph();
  std::uint64_t graph_node_count() const;
  bool index_usable() const;
  // kept_index.cpp: an index kept across writes (IndexState::keep_on_write).
  bool index_kept() const;
  // Rebuilds the retired marks and the slot-to-node map from index_ids_.
  void reset_kept_state();
  // The live slots that no live node of the index stands for, ascending.
  std::vector<std::uint32_t> slots_outside_index() const;
  // index_ids_ renumbered by a slot compaction; a slot that did not survive retires its node.
  std::vector<std::uint32_t> renumbered_index_ids(
      const std::unordered_map<std::uint32_t, std::uint32_t>& old_to_new) const;
  // Adds the vectors outside the kept index to its graph; false when it cannot (the caller
  // builds anew).
  bool extend_index(std::uint64_t max_degree, std::uint64_t ef_construction,
                    std::uint64_t search_list_size, double alpha, const GraphBuildOptions& options,
                    WorkControl* control);
  // upper_beam 0: the graph's default.
  std::vector<SearchResult> graph_search(const std::vector<double>& query, std::uint64_t k,
                                         const std::optional<PropertyMap>& filter,
                                         std::uint64_t search_list_size,
                                         std::uint64_t upper_beam = 0) const;

  std::string path(const char* name) const;

  // Declared first, so that it is released last, after every file of the directory is closed.
  std::shared_ptr<DirLock> dir_lock_;
  Manifest manifest_;
  std::optional<GraphManager> graph_;
  std::optional<LiveCodesFile> codes_;
  // The codes block-transposed for the scan's first pass (4-bit codes only); every rewrite of
  // a record and every renumbering of the slots is reported to it.
  std::optional<CodeBlocks> code_blocks_;
  std::optional<LiveCodesFile> raw_vectors_;
  std::shared_ptr<const quantizer::ProdQuantizer> quantizer_;
  std::optional<Wal> wal_;
  std::vector<PendingEntry> pending_;
  std::optional<SegmentManager> segments_;
  std::optional<MetadataStore> metadata_;
  std::string local_dir_;
  std::vector<std::uint32_t> index_ids_;
  // With a kept index: retired_[node] is 1 for a retired node (index_ids_ holds kRetiredNode
  // there), and node_of_slot_[slot] the live node standing for a slot (kNoNode, or beyond the
  // end, when none does). Empty otherwise.
  std::vector<std::uint8_t> retired_;
  std::uint64_t retired_count_ = 0;
  std::vector<std::uint32_t> node_of_slot_;
  IdPool id_pool_;
  std::shared_ptr<StorageBackend> backend_;
  // The object store holding the durable copy, when the database has one.
  std::unique_ptr<RemoteStore> remote_;
  // Set while close runs: its flush leaves the publish to the end of close.
  bool defer_publish_ = false;
  std::uint64_t d_ = 0;
  std::uint64_t b_ = 0;
  // 0, 1, 2, ... up to at least the slot count: while no slot is dead, a prefix of it is
  // the list of live slots, which a search then does not build.
  mutable std::mutex identity_mutex_;
  mutable std::shared_ptr<const std::vector<std::uint32_t>> identity_slots_;
  std::uint64_t wal_flush_threshold_ = 5000;
  bool rerank_ = true;
  std::uint64_t rerank_factor_ = 0;
  bool index_ids_dirty_ = false;
  bool slot_compaction_pending_ = false;
  bool normalize_ = false;
  DistanceMetric metric_ = DistanceMetric::kIp;
  RerankPrecision raw_precision_ = RerankPrecision::kDisabled;
  std::uint64_t raw_slot_size_ = 0;
  CodeRecordLayout layout_;  // of a live_codes.bin record
  // Set when a flush failed after its commit point: the files on disk are ahead of memory,
  // so writes are refused until the database is reopened (which completes the flush).
  std::optional<std::string> broken_;
  // Set when the flush that follows replay at open failed for want of disk space or
  // permission: the replayed state is served from memory (the log still holds it), and every
  // write first retries the flush, failing with its error until it succeeds.
  std::optional<std::string> flush_owed_;
  bool sync_writes_ = false;
  // Slots of the last committed id table: their records are durable as they stand.
  std::uint64_t committed_slots_ = 0;
};

}  // namespace norvex::storage::engine
