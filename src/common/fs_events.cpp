/*
 * Holds the single observer behind a mutex, with an atomic flag so active() costs one load, and a
 * thread-local mark that silences events the observer itself causes.
 */
#include "common/fs_events.h"

#include <atomic>
#include <mutex>

namespace norvex::fs_events {
namespace {

std::atomic<bool> g_active{false};
std::mutex g_mutex;  // serialises observer calls from several threads
Observer g_observer;
thread_local bool t_in_observer = false;

}  // namespace

void set_observer(Observer observer) {
  std::lock_guard lock(g_mutex);
  g_observer = std::move(observer);
  g_active.store(static_cast<bool>(g_observer), std::memory_order_release);
}

bool active() { return g_active.load(std::memory_order_relaxed) && !t_in_observer; }

void notify(Kind kind, const std::string& path, const std::string& to) {
  if (!active()) return;
  std::lock_guard lock(g_mutex);
  if (!g_observer) return;
  t_in_observer = true;
  try {
    g_observer(kind, path, to);
  } catch (...) {
    // Cleared before rethrowing so the thread reports events again after a throwing observer.
    t_in_observer = false;
    throw;
  }
  t_in_observer = false;
}

}  // namespace norvex::fs_events
