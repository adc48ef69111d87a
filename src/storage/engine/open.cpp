// Opening and closing a database: creating or validating the manifest and the quantizer,
// finishing or dropping an interrupted flush, loading every component, checking that the
// files agree with each other, and replaying the log onto the last committed state.
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/file_util.h"
#include "quantizer/scan/first_pass.h"
#include "storage/compaction.h"
#include "storage/dir_lock.h"
#include "storage/engine/engine.h"
#include "storage/engine/internal.h"
#include "storage/quantizer_state.h"

namespace norvex::storage::engine {

using namespace internal;

namespace {

// Validation of a loaded manifest against the caller's parameters.
void validate_manifest(const Manifest& m, const OpenOptions& o) {
  // A manifest claiming an absurd dimension would have open allocate for it.
  if (m.d == 0 || m.d > kMaxDimension) {
    throw Error("manifest.json has dimension " + std::to_string(m.d) +
                ", outside the supported range 1 to " + std::to_string(kMaxDimension));
  }
  if (m.d != o.d) {
    throw Error("dimension mismatch: manifest has d=" + std::to_string(m.d) +
                ", requested d=" + std::to_string(o.d));
  }
  if (m.b != o.b) {
    throw Error("bits mismatch: manifest has b=" + std::to_string(m.b) +
                ", requested b=" + std::to_string(o.b));
  }
  if (m.metric != o.metric) {
    throw Error(std::string("metric mismatch: manifest has ") + metric_display(m.metric) +
                ", requested " + metric_display(o.metric));
  }
}

// Reads the manifest from the local directory, else from the backend; nothing when neither
// has one (a new database).
std::optional<Manifest> find_manifest(const std::string& local_path,
                                      const StorageBackend& backend) {
  if (path_exists(local_path)) return Manifest::load(local_path);
  Bytes bytes;
  try {
    bytes = backend.read(kManifestFile);
  } catch (const Error&) {
    return std::nullopt;
  }
  return Manifest::decode(as_chars(bytes));
}

}  // namespace

NorvaneEngine::NorvaneEngine() = default;
NorvaneEngine::~NorvaneEngine() = default;

std::string NorvaneEngine::path(const char* name) const { return join_path(local_dir_, name); }

std::uint64_t NorvaneEngine::dimension() const { return d_; }
DistanceMetric NorvaneEngine::metric() const { return metric_; }
const std::string& NorvaneEngine::local_dir() const { return local_dir_; }

void NorvaneEngine::check_reopen(const OpenOptions& o) const { validate_manifest(manifest_, o); }

std::unique_ptr<NorvaneEngine> NorvaneEngine::open_with_options(const OpenOptions& o) {
  std::unique_ptr<NorvaneEngine> e(new NorvaneEngine());
  // A NUL byte would cut the path short in the system calls: the files would land elsewhere.
  if (o.local_dir.find('\0') != std::string::npos || o.uri.find('\0') != std::string::npos) {
    throw Error("database path contains a NUL byte");
  }
  create_dirs(o.local_dir);
  // Before anything is read: another process writing the directory would corrupt it.
  e->dir_lock_ = DirLock::acquire(o.local_dir);
  e->local_dir_ = o.local_dir;
  e->backend_ = StorageBackend::from_uri(o.uri);
  if (!o.remote_uri.empty()) {
    // Before anything is read: an empty directory receives the newest published generation.
    e->remote_ = RemoteStore::open(o.remote_uri, o.remote_options);
    e->remote_->attach(o.local_dir);
  }

  std::optional<Manifest> loaded = find_manifest(e->path(kManifestFile), *e->backend_);
  if (loaded) {
    validate_manifest(*loaded, o);
    auto q =
        std::make_shared<quantizer::ProdQuantizer>(load_quantizer_state(o.local_dir, *e->backend_));
    if (q->d != loaded->d || q->b != loaded->b) {
      throw Error("quantizer.bin does not match manifest.json (quantizer has d=" +
                  std::to_string(q->d) + ", b=" + std::to_string(q->b) + ")");
    }
    e->quantizer_ = std::move(q);
    e->manifest_ = std::move(*loaded);
    if (!path_exists(e->path(kManifestFile))) e->persist_manifest();
  } else {
    e->create_database(o);
  }

  const Manifest& m = e->manifest_;
  e->d_ = m.d;
  e->b_ = m.b;
  e->metric_ = m.metric;
  e->rerank_ = m.rerank_enabled;
  e->normalize_ = o.normalize || m.normalize;
  e->wal_flush_threshold_ = o.wal_flush_threshold.value_or(kDefaultFlushThreshold);
  e->sync_writes_ = o.durability == Durability::kFsync;
  e->layout_ = CodeRecordLayout::for_dimension(m.d, m.b);
  NVX_CHECK(e->layout_.mse_bytes == e->quantizer_->packed_mse_bytes() &&
                e->layout_.sign_bytes == e->quantizer_->qjl_bytes(),
            "code record layout disagrees with the quantizer");

  Compactor(e->backend_).recover_if_needed();

  // The log decides the fate of a flush that was interrupted: it is committed once the log
  // holds no entry.
  std::vector<WalEntry> entries = Wal::replay(e->path(kWalFile), e->quantizer_.get());
  e->recover_staged_files(!entries.empty());

  e->wal_.emplace(Wal::open(e->path(kWalFile)));
  e->wal_->set_quantizer(e->quantizer_);
  // Replay overwrites committed records in place; the entries it applies must be durable
  // first (a process killed before it synced them leaves them in the page cache only).
  if (!entries.empty()) e->wal_->sync();
  e->segments_.emplace(SegmentManager::open(e->backend_));
  e->restore_from_backend(kMetadataFile);
  const bool pool_local = path_exists(e->path(kIdsFile));
  const bool pool_missing = !pool_local && !e->backend_->exists(kIdsFile);
  // The id table loads on a thread of its own while the metadata is parsed: at a million
  // records each takes a good part of the open. Only the local file is read there, never the
  // backend; errors are reported in the sequential order, the metadata's first.
  std::optional<IdPool> side_pool;
  std::exception_ptr side_error;
  std::thread side;
  if (pool_local) {
    try {
      side = std::thread([&] {
        try {
          side_pool.emplace(read_id_pool(o.local_dir));
        } catch (...) {
          side_error = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // No thread to be had: the table loads below, in turn.
    }
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join_side{side};
  e->metadata_.emplace(MetadataStore::open(e->path(kMetadataFile)));
  e->open_graph();
  e->open_slot_files();
  try {
    e->index_ids_ = load_index_ids(o.local_dir);
  } catch (const Error&) {
    e->index_ids_.clear();  // a damaged list only disables the index
  }

  if (!pool_missing) {
    if (side.joinable()) {
      side.join();
      if (side_error) std::rethrow_exception(side_error);
      e->id_pool_ = std::move(*side_pool);
    } else {
      e->id_pool_ = load_id_pool(o.local_dir, *e->backend_);
    }
    e->check_loaded_state();
    e->committed_slots_ = e->id_pool_.slot_count();
  } else if (entries.empty()) {
    if (e->codes_->len() != 0) {
      throw Error("live_ids.bin missing and WAL is empty; database state appears corrupt");
    }
  } else {
    e->start_rebuild();
  }

  e->check_index_ids();
  for (const WalEntry& entry : entries) e->apply_replayed(entry);
  e->slot_compaction_pending_ = e->id_pool_.live_count() < e->id_pool_.slot_count();
  e->manifest_.vector_count = e->id_pool_.live_count();
  if (!entries.empty()) {
    // Flushed at once: their frames would never be written again. Without room or permission
    // for the flush the replayed state is served from memory (the log keeps it), and the
    // flush is owed: writes retry it first.
    for (const WalEntry& entry : entries) {
      e->pending_.push_back({entry.id, entry.is_deleted, {}});
    }
    try {
      e->flush_wal_to_segment();
    } catch (const OsError& err) {
      if (e->broken_) throw;
      e->flush_owed_ = err.what();
    }
  } else {
    // A log without entries starts afresh as a bare header of the current version: anything
    // after the header (a torn first frame) would hide every later append from the next
    // replay, and an old version's header would misread the new frames.
    e->wal_->reset();
    e->sync_dir_quietly();
  }
  // A new database, or changes that a stopped process flushed but did not publish.
  e->publish_remote();
  return e;
}

void NorvaneEngine::create_database(const OpenOptions& o) {
  if (o.d == 0) throw Error("dimension must be at least 1");
  if (o.d > kMaxDimension) {
    throw Error("dimension " + std::to_string(o.d) + " is above the supported maximum of " +
                std::to_string(kMaxDimension));
  }
  // Widths the quantizer refuses (below 2, above 17) get its own messages.
  if (o.b >= 2 && o.b <= 17) {
    std::uint64_t padded = 1;
    while (padded < o.d) padded *= 2;
    const std::uint64_t levels = std::uint64_t{1} << (o.b - 1);
    if (padded * levels > kMaxQueryTableEntries) {
      throw Error("bits=" + std::to_string(o.b) + " at dimension " + std::to_string(o.d) +
                  " needs query tables of more than " + std::to_string(kMaxQueryTableEntries) +
                  " entries; use fewer bits");
    }
  }
  auto q = std::make_shared<quantizer::ProdQuantizer>(
      quantizer::ProdQuantizer::create(o.d, o.b, o.seed, o.fast_mode));

  Manifest m;
  m.version = 2;
  m.d = o.d;
  m.b = o.b;
  m.seed = o.seed;
  m.vector_count = 0;
  m.storage_uri = o.remote_uri.empty() ? o.uri : o.remote_uri;
  m.metric = o.metric;
  m.index_state.reset();
  m.fast_mode = o.fast_mode;
  m.rerank_enabled = o.rerank;
  m.rerank_precision = o.rerank_precision;
  m.normalize = o.normalize;

  save_quantizer_state(*q, local_dir_, *backend_);
  // An empty id table from the start: a missing live_ids.bin then always means damage, and a
  // new database killed before its first flush keeps its raw vectors.
  if (!path_exists(path(kIdsFile))) {
    const Bytes empty = IdPool().encode();
    write_file_atomic(path(kIdsFile), empty);
    backend_->mirror(kIdsFile, path(kIdsFile), empty);
  }
  if (o.rerank_precision != RerankPrecision::kDisabled && !path_exists(path(kRawFile))) {
    write_file_atomic(path(kRawFile), {});
    backend_->mirror(kRawFile, path(kRawFile), {});
  }
  quantizer_ = std::move(q);
  manifest_ = std::move(m);
  // The manifest is written last: it marks the database as created.
  persist_manifest();
}

void NorvaneEngine::recover_staged_files(bool log_has_entries) {
  const std::pair<const char*, const char*> staged[] = {{kCodesStaged, kCodesFile},
                                                        {kRawStaged, kRawFile},
                                                        {kMetadataStaged, kMetadataFile},
                                                        {kGraphIdsStaged, kGraphIdsFile},
                                                        {kIdsStaged, kIdsFile}};
  const bool committed = !log_has_entries && path_exists(path(kIdsStaged));
  bool changed = false;
  for (const auto& [from, to] : staged) {
    if (!path_exists(path(from))) continue;
    if (committed) {
      // One at a time, the id table last, as a flush installs them.
      rename_file(path(from), path(to));
      sync_dir(local_dir_);
    } else {
      remove_file(path(from));
    }
    changed = true;
  }
  // Durable before anything new is logged: a power cut must not bring back a flush that was
  // dropped, nor undo the installation of one that was committed.
  if (changed) sync_dir(local_dir_);
}

void NorvaneEngine::sync_dir_quietly() {
  try {
    sync_dir(local_dir_);
  } catch (const Error&) {
    // The old log held no entry: after a power cut it comes back empty either way.
  }
}

void NorvaneEngine::open_graph() { graph_.emplace(GraphManager::open(backend_, local_dir_)); }

std::uint64_t NorvaneEngine::graph_node_count() const {
  return graph_ && graph_->is_loaded() ? graph_->node_count() : 0;
}

bool NorvaneEngine::index_usable() const {
  // The last condition keeps every node the graph can name within index_ids.
  return manifest_.index_state.has_value() && !index_ids_.empty() && graph_node_count() > 0 &&
         manifest_.index_state->indexed_nodes == index_ids_.size() &&
         graph_node_count() == index_ids_.size();
}

void NorvaneEngine::restore_from_backend(const char* name) {
  const std::string p = path(name);
  if (path_exists(p) || !backend_->needs_mirror(name, p) || !backend_->exists(name)) return;
  write_file_atomic(p, backend_->read(name));
}

void NorvaneEngine::open_slot_files() {
  restore_from_backend(kCodesFile);
  codes_.emplace(LiveCodesFile::open(path(kCodesFile), layout_.size()));
  code_blocks_.reset();
  if (CodeBlocks::supports(*quantizer_)) code_blocks_.emplace(*quantizer_, layout_);
  raw_precision_ = manifest_.rerank_precision;
  raw_slot_size_ = raw_slot_size(d_, raw_precision_);
  if (manifest_.rerank_enabled && raw_precision_ != RerankPrecision::kDisabled) {
    restore_from_backend(kRawFile);
    if (path_exists(path(kRawFile))) {
      raw_vectors_.emplace(LiveCodesFile::open(path(kRawFile), raw_slot_size_));
      raw_vectors_->advise_random();
    }
  }
}

void NorvaneEngine::check_loaded_state() {
  const std::uint64_t slots = id_pool_.slot_count();
  auto check_file = [&](const LiveCodesFile& f, const char* name) {
    if (f.capacity() < slots) {
      throw Error(std::string(name) + " holds " + std::to_string(f.capacity()) +
                  " slots but live_ids.bin has " + std::to_string(slots) +
                  "; the database directory is damaged");
    }
  };
  check_file(*codes_, kCodesFile);
  codes_->set_len(slots);
  if (raw_vectors_) {
    check_file(*raw_vectors_, kRawFile);
    raw_vectors_->set_len(slots);
  }
}

void NorvaneEngine::check_index_ids() {
  // The index maps graph nodes to distinct live slots, one per node: a list that disagrees
  // with the graph or the manifest, or names a slot that is outside the slot files, deleted
  // or named twice, makes the index unusable (searches go exhaustive).
  // A kept index also holds retired nodes, and retires a node whose slot a committed deletion
  // freed.
  bool usable = index_usable();
  const bool kept = usable && index_kept();
  std::vector<std::uint8_t> seen(usable ? id_pool_.slot_count() : 0, 0);
  for (std::size_t i = 0; usable && i < index_ids_.size(); ++i) {
    const std::uint32_t slot = index_ids_[i];
    if (kept && slot == kRetiredNode) continue;
    usable = slot < seen.size() && seen[slot] == 0;
    if (!usable) break;
    seen[slot] = 1;
    if (id_pool_.is_alive(slot)) continue;
    if (kept) {
      index_ids_[i] = kRetiredNode;
      index_ids_dirty_ = true;
    } else {
      usable = false;
    }
  }
  if (!usable) invalidate_index();
  reset_kept_state();
}

void NorvaneEngine::start_rebuild() {
  // live_ids.bin is gone: rebuild the live state from the log alone. The slot numbers start
  // again from 0, so the old codes, raw vectors and metadata mean nothing any more.
  codes_->clear();
  if (code_blocks_) code_blocks_->invalidate();
  if (raw_vectors_) {
    raw_vectors_.reset();
    try {
      remove_file(path(kRawFile));
    } catch (const Error&) {
      // Without the file the database runs without raw vectors either way.
    }
  }
  metadata_->clear();
  id_pool_ = IdPool();
}

void NorvaneEngine::apply_replayed(const WalEntry& entry) {
  if (entry.is_deleted) {
    if (const auto slot = id_pool_.get_slot(entry.id)) {
      id_pool_.delete_by_id(entry.id);
      mark_slot_deleted(*slot);
      if (index_kept()) {
        retire_index_slots({&*slot, 1});
      } else {
        invalidate_index();
      }
    }
    return;
  }
  if (entry.mse_indices.empty()) {  // a metadata-only update
    if (const auto slot = id_pool_.get_slot(entry.id)) {
      try {
        metadata_->put(*slot, VectorMetadata::from_json(entry.metadata_json));
      } catch (const Error&) {
        // An undecodable record keeps the metadata as it was.
      }
    }
    return;
  }
  if (entry.mse_indices.size() != quantizer_->n || entry.qjl_bits.size() != layout_.sign_bytes) {
    throw Error("wal.log holds an entry for id '" + entry.id +
                "' whose code does not fit this database");
  }
  check_id(entry.id);
  const std::uint32_t slot = apply_code(entry.id, entry);
  if (raw_vectors_ && entry.raw.size() == raw_slot_size_) {
    write_raw_record(slot, entry.raw);
  } else {
    redo_logged_raw_vector(slot, entry.metadata_json);
  }
  try {
    metadata_->put(slot, VectorMetadata::from_json(entry.metadata_json));
  } catch (const Error&) {
  }
  if (index_kept()) {
    retire_index_slots({&slot, 1});
  } else {
    invalidate_index();
  }
}

void NorvaneEngine::close() {
  check_writable();
  defer_publish_ = true;
  try {
    flush_wal_to_segment();
  } catch (...) {
    defer_publish_ = false;
    throw;
  }
  defer_publish_ = false;
  // The slot files grow in large steps; trim them to the slots in use.
  const std::uint64_t slots = id_pool_.slot_count();
  codes_->truncate_to(slots);
  if (raw_vectors_) raw_vectors_->truncate_to(slots);
  mirror_live_files();
  manifest_.vector_count = id_pool_.live_count();
  maybe_persist_state(true);
  publish_remote();
}

}  // namespace norvex::storage::engine
