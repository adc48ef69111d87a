// Progress and cancellation of long engine work (the graph build), shared between the thread
// doing the work and a thread watching it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/error.h"

namespace norvex {

// Thrown by work that saw WorkControl::cancel set. An Error like any other, so it unwinds the
// way a failed operation does and leaves the write lock usable.
class Cancelled : public Error {
 public:
  Cancelled() : Error("cancelled") {}
};

// The worker advances `done` towards `total` (which it sets once it knows it; 0 until then)
// and polls `cancel`; the watcher reads the counters and sets `cancel`. Work that polls
// reaches done == total when it completes.
struct WorkControl {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> cancel{false};

  // Throws Cancelled once cancel is set.
  void check() const {
    if (cancel.load(std::memory_order_relaxed)) throw Cancelled();
  }
  void advance(std::uint64_t steps) { done.fetch_add(steps, std::memory_order_relaxed); }
};

}  // namespace norvex
