/*
 * Turns a method's `progress` argument into one of four reporting kinds at construction, then
 * reports through poll, called between chunks or wait slices, and through finish, which shows the
 * last step and closes the display. The destructor's close ends a bar or line left open by a call
 * that failed. run_polled runs the work on a worker thread while the calling thread waits in 50 ms
 * slices with the interpreter lock released, polling between slices. The worker and the waiting
 * thread share a mutex, an ended flag and an exception slot, all captured by reference from
 * run_polled's frame.
 */
#include "python/progress.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/error.h"
#include "python/convert.h"

namespace norvex::python {
namespace {

// How long the calling thread waits between two looks at signals and progress: well inside the
// half second a Ctrl-C may take, and rare enough to cost nothing.
constexpr std::chrono::milliseconds kPollSlice{50};
// The plain line on stderr is rewritten at most this often.
constexpr std::chrono::milliseconds kLineInterval{250};

// Writes through sys.stderr rather than the process's file descriptor, so a stream the script
// swapped in receives the line; it does nothing when sys.stderr is missing or None.
void write_stderr(const std::string& text) {
  PyObject* stderr_obj = PySys_GetObject("stderr");  // borrowed
  if (stderr_obj == nullptr || stderr_obj == Py_None) return;
  nb::handle out(stderr_obj);
  out.attr("write")(nb::str(text.data(), text.size()));
  out.attr("flush")();
}

}  // namespace

Progress::Progress(PyObject* arg, const char* label) : label_(label) {
  if (arg == nullptr || arg == Py_None) return;
  // A bool, as the binding's other flags, may also be a NumPy boolean.
  if (PyBool_Check(arg) || is_numpy_bool(arg)) {
    // PyObject_IsTrue returns -1 with an exception set, 0 or 1.
    const int on = PyObject_IsTrue(arg);
    if (on < 0) raise_pending();
    if (on == 0) return;
    try {
      callable_ = nb::module_::import_("tqdm").attr("tqdm");
      kind_ = Kind::kBar;
    } catch (nb::python_error& e) {
      // Only a missing tqdm falls back to the plain line; any other error during the import
      // propagates.
      if (!e.matches(PyExc_ImportError)) throw;
      kind_ = Kind::kLine;
    }
    return;
  }
  if (!PyCallable_Check(arg)) {
    raise(PyExc_TypeError, std::string("argument 'progress': expected None, a bool or a "
                                       "callable taking (done, total), got '") +
                               Py_TYPE(arg)->tp_name + "'");
  }
  callable_ = nb::borrow(arg);
  kind_ = Kind::kCallable;
}

Progress::~Progress() { close(); }

void Progress::poll(std::uint64_t done, std::uint64_t total) {
  // Signals are checked before the total test, so Ctrl-C still raises while the total is 0 and
  // nothing is reported.
  if (PyErr_CheckSignals() != 0) raise_pending();
  if (total != 0) report(done, total, false);
}

void Progress::finish(std::uint64_t total) { report(total, total, true); }

void Progress::report(std::uint64_t done, std::uint64_t total, bool last) {
  const std::pair<std::uint64_t, std::uint64_t> now_reporting{done, total};
  // An empty reported_ compares unequal to any pair, so the first report never counts as a repeat.
  const bool same = reported_ == now_reporting;
  switch (kind_) {
    case Kind::kNone:
      return;
    case Kind::kCallable:
      if (same) return;
      reported_ = now_reporting;
      callable_(done, total);
      return;
    case Kind::kBar:
      if (!bar_.is_valid()) {
        // The bar is made at the first report, once a total is known.
        bar_ = callable_(nb::arg("total") = total, nb::arg("desc") = label_);
        bar_shown_ = 0;
      }
      // tqdm's update takes an increment, so bar_shown_ keeps what was passed so far: reports of
      // 500 then 1200 call update(500), then update(700); a smaller done adds nothing.
      if (done > bar_shown_) {
        bar_.attr("update")(done - bar_shown_);
        bar_shown_ = done;
      }
      reported_ = now_reporting;
      if (last) {
        // Moving out leaves bar_ invalid before close is called, so the destructor's close does
        // not close it again, even when this close raises.
        const nb::object bar = std::move(bar_);
        bar.attr("close")();
      }
      return;
    case Kind::kLine: {
      const auto now = std::chrono::steady_clock::now();
      // The last report is always written; others are skipped when unchanged, or when an open line
      // was written less than 250 ms ago.
      if (!last && (same || (line_open_ && now - line_written_ < kLineInterval))) return;
      // The carriage return puts the cursor back at the start, so each write overwrites the
      // previous line.
      std::string text = "\r";
      text += label_;
      text += ": " + std::to_string(done) + "/" + std::to_string(total);
      if (last) text += '\n';
      write_stderr(text);
      line_open_ = !last;
      line_written_ = now;
      reported_ = now_reporting;
      return;
    }
  }
}

void Progress::close() noexcept {
  // Returns before opening an error scope when there is nothing to end.
  if (!bar_.is_valid() && !line_open_) return;
  // The exception that ends the call may be pending: keep it across the display's calls.
  const nb::error_scope keep_pending;
  try {
    if (bar_.is_valid()) {
      const nb::object bar = std::move(bar_);
      bar.attr("close")();
    }
    if (line_open_) {
      line_open_ = false;
      write_stderr("\n");
    }
  } catch (...) {
    // A display that cannot close is not worth another exception.
  }
}

void run_polled(Progress& progress, WorkControl& control, const std::function<void()>& work) {
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
  std::exception_ptr error;
  std::thread worker;
  try {
    // The error is stored without the lock; it is read only after join, which orders it.
    worker = std::thread([&] {
      try {
        work();
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard<std::mutex> lock(mu);
      ended = true;
      ended_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    // A thread that cannot start becomes an Error before any work runs.
    throw Error(std::string("cannot start a thread: ") + e.what());
  }
  auto wait_for_worker = [&] {
    const nb::gil_scoped_release release;
    worker.join();
  };
  for (;;) {
    {
      const nb::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(mu);
      // The lock is released before the interpreter lock is taken back, because destruction runs
      // in reverse order of declaration.
      if (ended_cv.wait_for(lock, kPollSlice, [&] { return ended; })) break;
    }
    try {
      // Relaxed loads are enough, because the counters only feed the display.
      progress.poll(control.done.load(std::memory_order_relaxed),
                    control.total.load(std::memory_order_relaxed));
    } catch (...) {
      control.cancel.store(true, std::memory_order_relaxed);
      // The worker holds references into this frame, and destroying a joinable std::thread
      // terminates the process, so it must be joined before the exception leaves.
      wait_for_worker();
      // The poll's exception wins; any error stored by the worker is dropped.
      throw;
    }
  }
  wait_for_worker();
  if (error) std::rethrow_exception(error);
}

}  // namespace norvex::python
