// The durable copy in an object store: what a generation holds and when it is published. The
// protocol (layout, commit point, conflicts, collection) is RemoteStore's (remote_store.h).
//
// Only the local directory holds the log: writes since the last flush are in wal.log and are
// not in the bucket until a flush (automatic at wal_flush_threshold, or flush()) or close
// publishes them.
#include <algorithm>

#include "common/error.h"
#include "common/file_util.h"
#include "storage/engine/engine.h"
#include "storage/engine/internal.h"

namespace norvex::storage::engine {

using namespace internal;

void NorvaneEngine::mark_remote_dirty() {
  if (remote_) remote_->mark_dirty();
}

void NorvaneEngine::publish_remote() {
  // A generation is a state with an empty log: published after a flush, never between.
  if (!remote_ || !remote_->dirty() || !pending_.empty()) return;
  std::vector<PublishFile> files;
  auto add = [&](const char* name, bool immutable, std::optional<std::uint64_t> length) {
    const std::string p = path(name);
    if (!path_exists(p)) return;
    Bytes bytes = read_file(p);
    // The slot files grow in steps: only the slots in use are published.
    if (length && bytes.size() > *length) bytes.resize(static_cast<std::size_t>(*length));
    files.push_back({name, std::move(bytes), immutable});
  };
  const std::uint64_t slots = id_pool_.slot_count();
  add(kQuantizerFile, true, std::nullopt);
  add(kIdsFile, false, std::nullopt);
  add(kCodesFile, false, slots * layout_.size());
  if (raw_vectors_) add(kRawFile, false, slots * raw_slot_size_);
  add(kMetadataFile, false, std::nullopt);
  if (index_usable()) {
    add(kGraphIdsFile, false, std::nullopt);
    add(kGraphFile, false, std::nullopt);
  }
  // Segments never change under their name.
  for (const Segment& seg : segments_->segments()) {
    files.push_back({seg.name, backend_->read(seg.name), true});
  }
  add(kManifestFile, false, std::nullopt);
  remote_->publish(std::move(files));
}

}  // namespace norvex::storage::engine
