// A process-wide observer of the file-system effects that decide what survives a power cut:
// files created, written (including length changes), synced, renamed and removed, and
// directories synced. Writes through a shared mapping produce no event; a sync of the mapping
// does. Tests install an observer to replay every state a cut could leave behind; without one
// a notification costs one relaxed load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace norvex::fs_events {

enum class Kind : std::uint8_t {
  kCreate,   // `path` was created (empty)
  kWrite,    // `path`'s content or length changed
  kSync,     // `path`'s data is durable (fdatasync, or msync of its whole mapping)
  kRename,   // `path` was renamed to `to`
  kRemove,   // `path` was unlinked
  kSyncDir,  // the names in directory `path` are durable
};

// Called after the effect took place, on the thread that caused it. Events raised while the
// observer itself runs (on that thread) are not reported.
using Observer = std::function<void(Kind kind, const std::string& path, const std::string& to)>;

// Installs the observer (an empty function removes it). Not safe to call while another thread
// touches files.
void set_observer(Observer observer);

bool active();
void notify(Kind kind, const std::string& path, const std::string& to = {});

}  // namespace norvex::fs_events
