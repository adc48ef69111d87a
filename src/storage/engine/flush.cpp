// The flush: the pending log entries become a segment, and the live state (slot files, id
// table, metadata) is staged, committed by starting a fresh log, and installed. With slot
// compaction pending the slot files are rewritten without deleted slots on the way.
//
// Every file the commit makes visible is synced, and its name is durable, before the commit;
// the commit is durable before anything is installed, and each installation before the next,
// the id table last. After a power cut open finds either the old state with its log, or a
// committed flush that it completes (see recover_staged_files).
#include <cstring>
#include <optional>
#include <unordered_map>

#include "common/error.h"
#include "common/file_util.h"
#include "storage/engine/engine.h"
#include "storage/engine/internal.h"
#include "storage/quantizer_state.h"

namespace norvex::storage::engine {

using namespace internal;

// --- flush ----------------------------------------------------------------------------------

struct NorvaneEngine::StagedFlush {
  bool compact = false;
  std::optional<IdPool> pool;  // the renumbered pool when compacting
  std::unordered_map<std::uint32_t, std::uint32_t> old_to_new;
  bool metadata_rekeyed = false;
  bool metadata_staged = false;
  Bytes ids;  // the staged id table, mirrored after install
  // A kept index renumbered with the slots, and its staged graph_ids.json text.
  std::optional<std::vector<std::uint32_t>> index_ids;
  std::string index_ids_text;
};

void NorvaneEngine::flush_wal_to_segment() {
  check_writable();
  // Files removed while open are put back from memory: a slot file lives on in its mapping
  // (rewriting the slot files, as compaction does, restores it), the quantizer in memory.
  const bool slot_file_removed =
      !path_exists(path(kCodesFile)) || (raw_vectors_ && !path_exists(path(kRawFile)));
  if (slot_file_removed) slot_compaction_pending_ = true;
  if (!path_exists(path(kQuantizerFile))) save_quantizer_state(*quantizer_, local_dir_, *backend_);
  if (pending_.empty() && !slot_file_removed) {
    if (!defer_publish_) publish_remote();
    return;
  }
  mark_remote_dirty();

  std::vector<SegmentRecord> records;
  records.reserve(pending_.size());
  for (const PendingEntry& e : pending_) records.push_back({e.id, e.is_deleted});
  // A crash after this leaves a segment whose entries are replayed and written again: the
  // duplicate segment is harmless.
  segments_->flush_batch(records);

  StagedFlush staged;
  try {
    // The entries being flushed are durable before anything is staged: open takes staged
    // files beside an empty log for a committed flush.
    wal_->sync();
    stage_durable_state(staged);
    // The staged files are synced; their names must be durable before the commit refers to
    // them.
    sync_dir(local_dir_);
    wal_->reset();  // the commit point
  } catch (const Error&) {
    discard_staged(staged);
    throw;
  }
  pending_.clear();
  try {
    // The commit is durable before anything is installed: after a power cut an installed file
    // beside the old log would have that log replayed onto it.
    sync_dir(local_dir_);
    install_staged(staged);
  } catch (const Error& e) {
    broken_ = e.what();
    throw;
  }
  committed_slots_ = id_pool_.slot_count();
  flush_owed_.reset();
  // The local state is complete: what follows persists the manifest and mirrors the files.
  backend_->mirror(kIdsFile, path(kIdsFile), staged.ids);
  if (staged.index_ids) {
    backend_->mirror(kGraphIdsFile, path(kGraphIdsFile), as_bytes(staged.index_ids_text));
  }
  mirror_live_files();
  manifest_.vector_count = id_pool_.live_count();
  maybe_persist_state(true);
  if (!defer_publish_) publish_remote();
}

void NorvaneEngine::stage_durable_state(StagedFlush& st) {
  if (slot_compaction_pending_) {
    st.compact = true;
    // The slot numbers change: an index over the old numbers must be gone from the manifest
    // before the new numbering can be committed, unless it is kept, and renumbered with them.
    if (!index_kept()) invalidate_index();
    const auto live = id_pool_.iter_active();
    const std::uint64_t n = live.size();
    auto compact_file = [&](const LiveCodesFile& from, const char* name) {
      LiveCodesFile tmp = LiveCodesFile::open(path(name), from.slot_size());
      tmp.clear();
      tmp.truncate_to(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto src = from.slot(live[i].second);
        std::memcpy(tmp.get_slot_mut(i).data(), src.data(), src.size());
      }
      tmp.flush();
    };
    compact_file(*codes_, kCodesStaged);
    if (raw_vectors_) compact_file(*raw_vectors_, kRawStaged);
    st.pool.emplace();
    st.old_to_new.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (st.pool->insert(live[i].first) != i) {
        // Only a damaged live_ids.bin lists one id under two live slots.
        throw Error("live_ids.bin lists the id '" + live[i].first +
                    "' under two slots; the database directory is damaged");
      }
      st.old_to_new.emplace(live[i].second, static_cast<std::uint32_t>(i));
    }
    metadata_->rekey(st.old_to_new);
    st.metadata_rekeyed = true;
    if (index_kept()) {
      st.index_ids = renumbered_index_ids(st.old_to_new);
      st.index_ids_text = serialize_index_ids(*st.index_ids);
      write_file_durable(path(kGraphIdsStaged), as_bytes(st.index_ids_text));
    }
  } else {
    codes_->flush();
    if (raw_vectors_) {
      raw_vectors_->flush();
      // The records written since the last flush are in the file now; searches read them with
      // pread, so their pages need not stay in the resident set.
      raw_vectors_->release_pages();
    }
    // The retirements of the writes being committed: the list on disk must not lag behind.
    if (index_kept() && index_ids_dirty_) {
      save_index_ids(index_ids_, local_dir_, *backend_);
      index_ids_dirty_ = false;
    }
  }
  if (metadata_->dirty()) {
    metadata_->write_to(path(kMetadataStaged));
    st.metadata_staged = true;
  }
  // The staged id table is written last, once the other staged names are durable: open takes
  // its presence beside an empty log for a committed flush and installs what is staged.
  sync_dir(local_dir_);
  st.ids = (st.pool ? *st.pool : id_pool_).encode();
  write_file_durable(path(kIdsStaged), st.ids);
}

void NorvaneEngine::discard_staged(StagedFlush& st) {
  if (st.metadata_rekeyed) {
    std::unordered_map<std::uint32_t, std::uint32_t> back;
    back.reserve(st.old_to_new.size());
    for (const auto& [from, to] : st.old_to_new) back.emplace(to, from);
    metadata_->rekey(back);
  }
  for (const char* name :
       {kCodesStaged, kRawStaged, kMetadataStaged, kGraphIdsStaged, kIdsStaged}) {
    try {
      remove_file(path(name));
    } catch (const Error&) {
      // Open drops leftovers of an uncommitted flush.
    }
  }
}

// Each rename is durable before the next, and the id table goes last: after a power cut, a
// staged id table means that the files staged beside it still wait to be installed.
void NorvaneEngine::install_staged(StagedFlush& st) {
  auto install = [&](const char* from, const char* to) {
    rename_file(path(from), path(to));
    sync_dir(local_dir_);
  };
  if (st.compact) {
    codes_->release_handles();
    install(kCodesStaged, kCodesFile);
    codes_ = LiveCodesFile::open(path(kCodesFile), layout_.size());
    if (code_blocks_) code_blocks_->invalidate();
    if (raw_vectors_) {
      raw_vectors_->release_handles();
      install(kRawStaged, kRawFile);
      raw_vectors_ = LiveCodesFile::open(path(kRawFile), raw_slot_size_);
      raw_vectors_->advise_random();
    }
    id_pool_ = std::move(*st.pool);
    slot_compaction_pending_ = false;
  }
  if (st.metadata_staged) {
    install(kMetadataStaged, kMetadataFile);
    metadata_->mark_clean();
  }
  if (st.index_ids) {
    install(kGraphIdsStaged, kGraphIdsFile);
    index_ids_ = std::move(*st.index_ids);
    index_ids_dirty_ = false;
    reset_kept_state();
  }
  install(kIdsStaged, kIdsFile);
  codes_->set_len(id_pool_.slot_count());
  if (raw_vectors_) raw_vectors_->set_len(id_pool_.slot_count());
}

void NorvaneEngine::mirror_live_files() {
  for (const char* name : {kCodesFile, kRawFile, kMetadataFile}) {
    if (name == kRawFile && !raw_vectors_) continue;
    const std::string p = path(name);
    // The common case is a backend rooted in the local directory: nothing to copy, and the
    // slot files are not even read.
    if (!backend_->needs_mirror(name, p) || !path_exists(p)) continue;
    const Bytes bytes = read_file(p);
    backend_->mirror(name, p, bytes);
  }
}

}  // namespace norvex::storage::engine
