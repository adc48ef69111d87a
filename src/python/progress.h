// The `progress` argument of the long write methods (create_index, insert_batch) and the
// waiting that keeps them interruptible by Ctrl-C.
//
// Both methods check for signals and report progress only with the interpreter lock held and
// no engine lock held (database.h): insert_batch between its chunks, create_index between the
// slices in which it waits for the build running on a thread of its own (run_polled).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "common/work_control.h"

namespace norvex::python {

namespace nb = nanobind;

class Progress {
 public:
  // Reads the method's `progress` argument (nullptr when absent): None or False reports
  // nothing; True shows a tqdm bar when tqdm can be imported, else a line "<label>: done/total"
  // on sys.stderr rewritten at most a few times per second; a callable is called as
  // progress(done, total) with ints. Anything else raises TypeError naming the argument.
  // `label` must outlive the object.
  Progress(PyObject* arg, const char* label);
  // Ends an open bar or line (a call that failed leaves it where it stopped).
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // With the interpreter lock held and no engine lock: raises the exception of a pending
  // signal (KeyboardInterrupt for Ctrl-C), then reports `done` of `total` when that changed
  // since the last report; a total of 0 means not known yet and is not reported. An exception
  // raised by the callable or the display propagates (nb::python_error).
  void poll(std::uint64_t done, std::uint64_t total);

  // Reports the successful end, `total` of `total` (0 of 0 for no work), and closes the
  // display.
  void finish(std::uint64_t total);

 private:
  enum class Kind { kNone, kCallable, kBar, kLine };

  void report(std::uint64_t done, std::uint64_t total, bool last);
  void close() noexcept;

  Kind kind_ = Kind::kNone;
  const char* label_;
  nb::object callable_;  // Kind::kCallable
  nb::object bar_;       // Kind::kBar: the tqdm bar, made at the first report
  std::uint64_t bar_shown_ = 0;
  bool line_open_ = false;  // Kind::kLine: a line without its final newline is on stderr
  std::chrono::steady_clock::time_point line_written_{};
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reported_;
};

// Runs `work` on a thread of its own while the calling thread, which must hold the interpreter
// lock, waits for it in short slices with the interpreter lock released, and between slices
// calls progress.poll with control's counters. When poll raises (Ctrl-C, or an exception of
// the progress callable), sets control.cancel, waits for `work` to end, and rethrows the
// Python exception whatever `work` did. Otherwise rethrows the exception `work` threw, if any,
// on the calling thread. `work` must not touch Python objects: it runs without the
// interpreter lock, and may take the engine lock.
void run_polled(Progress& progress, WorkControl& control, const std::function<void()>& work);

}  // namespace norvex::python
