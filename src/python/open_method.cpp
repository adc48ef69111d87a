// Database.open: argument conversion, the directory, and the registry that gives every open
// of one directory in this process the same engine and lock.
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/convert.h"
#include "python/database.h"
#include "python/docstrings.h"
#include "python/storage_options.h"
#include "storage/manifest.h"

namespace norvex::python {

namespace {

using storage::DistanceMetric;
using storage::RerankPrecision;
using storage::engine::Durability;
using storage::engine::OpenOptions;

nb::object lower(PyObject* str) {
  nb::object lowered = nb::steal(PyObject_CallMethod(str, "lower", nullptr));
  if (!lowered.is_valid()) raise_pending();
  return lowered;
}

// Creates `dir` and its missing parents (mode 0777 before the umask); OSError on failure.
void create_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    errno = ec.value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, dir.c_str());
    raise_pending();
  }
}

// One engine per database directory in this process: a second open of a directory (however
// its path is spelled: symlinks, "..", bind mounts) shares the engine and the lock cell of the
// first, so that two handles never write the same files through two logs. Keyed by the
// directory's device and inode; an entry lives as long as some Database holds its cell.
struct OpenEngines {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, std::weak_ptr<LockCell>> cells;
};

OpenEngines& open_engines() {
  static OpenEngines* registry = [] {
    auto* r = new OpenEngines();  // never destroyed: Database objects may outlive static teardown
    // A child created by fork() must open databases itself (its inherited engines belong to
    // the parent, which keeps the directory lock).
    // (open holds the interpreter lock throughout, so no other thread holds the mutex when
    // Python forks.)
    ::pthread_atfork(nullptr, nullptr, [] { open_engines().cells.clear(); });
    return r;
  }();
  return *registry;
}

// Refuses an option of a second open that the shared engine cannot honour.
void check_shared_option(bool agrees, const std::string& dir, const std::string& what) {
  if (agrees) return;
  raise(PyExc_ValueError, "the database " + dir + " is already open in this process with " + what +
                              "; open it with the same value or leave it out");
}

// The settings a caller named explicitly, to be compared with the ones the database keeps.
struct NamedSettings {
  bool dimension_given = false;
  std::optional<std::uint64_t> bits, seed;
  std::optional<std::string> metric;  // lower-cased
  std::optional<bool> rerank, fast_mode;
  std::optional<RerankPrecision> precision;
};

const char* precision_text(RerankPrecision p) {
  switch (p) {
    case RerankPrecision::kF16:
      return "'f16'";
    case RerankPrecision::kF32:
      return "'f32'";
    default:
      return "None";
  }
}

const char* bool_text(bool b) { return b ? "True" : "False"; }

// Refuses a seed that disagrees with the stored one (the rotation could not be the one asked
// for) and returns a text for every other named setting that the database overrides with its
// own: the bit width, seed and metric when no dimension is given, and rerank, fast_mode and
// rerank_precision always (they are fixed when the database is created).
std::vector<std::string> overridden_settings(const storage::Manifest& m, const NamedSettings& s) {
  if (s.dimension_given && s.seed && *s.seed != m.seed) {
    throw Error("seed mismatch: manifest has seed=" + std::to_string(m.seed) +
                ", requested seed=" + std::to_string(*s.seed));
  }
  std::vector<std::string> out;
  auto note = [&](bool differs, const std::string& asked, const std::string& kept) {
    if (differs) out.push_back(asked + " is ignored: the database keeps " + kept);
  };
  if (s.bits)
    note(*s.bits != m.b, "bits=" + std::to_string(*s.bits), "bits=" + std::to_string(m.b));
  if (s.seed)
    note(*s.seed != m.seed, "seed=" + std::to_string(*s.seed), "seed=" + std::to_string(m.seed));
  if (s.metric) {
    const std::string kept = storage::metric_key(m.metric);
    note(*s.metric != kept, "metric='" + *s.metric + "'", "metric='" + kept + "'");
  }
  if (s.rerank) {
    note(*s.rerank != m.rerank_enabled, std::string("rerank=") + bool_text(*s.rerank),
         std::string("rerank=") + bool_text(m.rerank_enabled));
  }
  if (s.fast_mode) {
    note(*s.fast_mode != m.fast_mode, std::string("fast_mode=") + bool_text(*s.fast_mode),
         std::string("fast_mode=") + bool_text(m.fast_mode));
  }
  if (s.precision) {
    note(*s.precision != m.rerank_precision,
         std::string("rerank_precision=") + precision_text(*s.precision),
         std::string("rerank_precision=") + precision_text(m.rerank_precision));
  }
  return out;
}

nb::object open_body(PyObject* args, PyObject* kwargs) {
  Args a("open",
         {"path", "dimension", "bits", "seed", "metric", "rerank", "fast_mode", "rerank_precision",
          "collection", "wal_flush_threshold", "normalize", "durability", "storage_uri",
          "storage_options"},
         1, args, kwargs);
  const std::string path = arg_str(a[0], "path");
  NamedSettings named;
  named.dimension_given = a[1] != nullptr && a[1] != Py_None;
  std::optional<std::uint64_t> dimension = arg_opt_u64(a[1], "dimension");
  std::uint64_t bits = arg_u64(a[2], "bits", 4);
  std::uint64_t seed = arg_u64(a[3], "seed", 42);
  nb::object metric = a[4] == nullptr ? nb::str("ip") : nb::borrow(a[4]);
  arg_str(metric.ptr(), "metric");
  const bool rerank = arg_bool(a[5], "rerank", true);
  const bool fast_mode = arg_bool(a[6], "fast_mode", false);
  PyObject* precision = arg_opt_str_obj(a[7], "rerank_precision");
  const std::optional<std::string> collection = arg_opt_str(a[8], "collection");
  const std::optional<std::uint64_t> wal_flush_threshold = arg_opt_u64(a[9], "wal_flush_threshold");
  const bool normalize = arg_bool(a[10], "normalize", false);
  PyObject* durability_arg = arg_opt_str_obj(a[11], "durability");
  // A zero-dimensional database cannot hold anything; refuse it before touching the disk.
  if (dimension && *dimension == 0) raise(PyExc_ValueError, "dimension must be at least 1");
  // An empty path would put the database files at the file-system root.
  if (path.empty()) raise(PyExc_ValueError, "path must not be empty");
  // A NUL byte would cut the path short in the system calls: the files would land elsewhere.
  if (path.find('\0') != std::string::npos ||
      (collection && collection->find('\0') != std::string::npos)) {
    raise(PyExc_ValueError, "embedded null byte");
  }

  std::string dir = path;
  if (collection && !collection->empty()) {
    dir = (std::filesystem::path(path) / *collection).string();
  }
  if (a[2] != nullptr) named.bits = bits;
  if (a[3] != nullptr) named.seed = seed;
  if (a[4] != nullptr) named.metric = to_utf8(lower(a[4]).ptr());
  if (a[5] != nullptr) named.rerank = rerank;
  if (a[6] != nullptr) named.fast_mode = fast_mode;
  const StorageChoice storage = resolve_storage(a[12], a[13], dir);
  create_directory(dir);
  const std::string manifest_path = dir + "/manifest.json";

  if (!dimension) {
    struct stat st {};
    std::optional<storage::Manifest> stored;
    if (::stat(manifest_path.c_str(), &st) == 0) {
      stored = storage::Manifest::load(manifest_path);
    } else {
      // An empty working directory opens the newest generation in the bucket.
      stored = remote_manifest(storage);
    }
    if (!stored) raise(PyExc_ValueError, "dimension is required when opening a new database");
    storage::Manifest manifest = std::move(*stored);
    dimension = manifest.d;
    bits = manifest.b;
    seed = manifest.seed;
    metric = nb::str(storage::metric_key(manifest.metric));
  }

  const std::string metric_lower = to_utf8(lower(metric.ptr()).ptr());
  const std::optional<DistanceMetric> metric_value = storage::metric_from_key(metric_lower);
  if (!metric_value) raise(PyExc_ValueError, "Invalid metric: " + to_utf8(metric.ptr()));

  RerankPrecision precision_value = RerankPrecision::kDisabled;
  if (precision != nullptr) {
    const std::string p = to_utf8(lower(precision).ptr());
    if (p == "f16" || p == "half") {
      precision_value = RerankPrecision::kF16;
    } else if (p == "f32" || p == "full" || p == "float") {
      precision_value = RerankPrecision::kF32;
    } else if (p == "none" || p == "dequant" || p == "disabled") {
      precision_value = RerankPrecision::kDisabled;
    } else {
      raise(PyExc_ValueError, "Invalid rerank_precision: '" + p +
                                  "'. Use 'f16', 'f32', or None (dequant reranking).");
    }
  }
  if (a[7] != nullptr) named.precision = precision_value;

  std::optional<Durability> durability;
  if (durability_arg != nullptr) {
    const std::string d = to_utf8(lower(durability_arg).ptr());
    if (d == "os") {
      durability = Durability::kOs;
    } else if (d == "fsync") {
      durability = Durability::kFsync;
    } else {
      raise(PyExc_ValueError, "Invalid durability: '" + d + "'. Use 'os' or 'fsync'.");
    }
  }

  OpenOptions options;
  options.uri = storage.backend_uri;
  options.local_dir = dir;
  options.remote_uri = storage.remote_uri;
  options.remote_options = storage.remote_options;
  options.d = *dimension;
  options.b = bits;
  options.seed = seed;
  options.metric = *metric_value;
  options.rerank = rerank;
  options.fast_mode = fast_mode;
  options.rerank_precision = precision_value;
  options.wal_flush_threshold = wal_flush_threshold;
  options.normalize = normalize;
  options.durability = durability.value_or(Durability::kOs);

  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, dir.c_str());
    raise_pending();
  }
  std::vector<std::string> overridden;
  nb::object db = [&] {
    OpenEngines& registry = open_engines();
    std::lock_guard registry_lock(registry.mutex);
    std::erase_if(registry.cells, [](const auto& entry) { return entry.second.expired(); });
    const auto key = std::make_pair(dir_stat.st_dev, dir_stat.st_ino);
    if (EngineHandle shared = registry.cells[key].lock()) {
      // A writer holding the engine lock never waits for the interpreter lock: waiting for the
      // engine lock here, with it held, cannot deadlock.
      std::shared_lock lock(shared->mutex);
      if (!shared->poisoned) {
        const NorvaneEngine& e = *shared->engine;
        e.check_reopen(options);
        check_shared_option(!wal_flush_threshold || *wal_flush_threshold == e.wal_flush_threshold(),
                            e.local_dir(),
                            "wal_flush_threshold=" + std::to_string(e.wal_flush_threshold()));
        check_shared_option(!normalize || e.normalizes(), e.local_dir(), "normalize=False");
        check_shared_option(storage.remote_uri.empty() || storage.remote_uri == e.remote_uri(),
                            e.local_dir(),
                            e.remote_uri().empty() ? std::string("no s3:// storage_uri")
                                                   : "storage_uri='" + e.remote_uri() + "'");
        check_shared_option(!durability || *durability == e.durability(), e.local_dir(),
                            std::string("durability='") +
                                (e.durability() == Durability::kFsync ? "fsync" : "os") + "'");
        overridden = overridden_settings(e.manifest(), named);
        lock.unlock();
        return nb::cast(Database{std::move(shared)}, nb::rv_policy::move);
      }
      // A poisoned engine never writes again; a fresh one takes its place.
    }
    // The engine's opening work runs with the interpreter lock held: there is no lock yet.
    auto handle = std::make_shared<LockCell>();
    handle->engine = NorvaneEngine::open_with_options(options);
    overridden = overridden_settings(handle->engine->manifest(), named);
    registry.cells[key] = handle;
    return nb::cast(Database{std::move(handle)}, nb::rv_policy::move);
  }();
  // Outside the registry lock: a warning filter may run Python code, which may open a database.
  for (const std::string& text : overridden) {
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) raise_pending();
  }
  return db;
}

PyObject* open_function(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  try {
    return open_body(args, kwargs).release().ptr();
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

}  // namespace

PyMethodDef kOpenDef = {"open",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(open_function)),
                        METH_VARARGS | METH_KEYWORDS, doc::kOpen};

}  // namespace norvex::python
