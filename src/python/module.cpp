// The extension module norvex._core: the Database class, its lifecycle methods (flush, close,
// stats; open is in open_method.cpp), the context-manager protocol, repr, and the translation
// of failures.
//
// The class is a nanobind class (instance storage, final, no constructor); its methods are
// CPython method descriptors so that each carries a text signature (inspect.signature works).
#include <nanobind/stl/map.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/cpu.h"
#include "python/args.h"
#include "python/convert.h"
#include "python/database.h"
#include "python/docstrings.h"
#include "storage/graph/walk_hooks.h"
#include "storage/manifest.h"
#include "storage/remote_store.h"
#include "storage/s3_protocol.h"
#include "storage/s3_provider.h"

namespace norvex::python {

namespace {

using storage::DistanceMetric;
using storage::engine::EngineStats;

// The norvex.InternalFault type, created once during module initialisation. set_python_error
// raises it for every exception outside the kinds it handles by name, and it stays null until
// NB_MODULE has run.
PyObject* g_internal_fault = nullptr;

nb::object flush_body(Database& db) {
  // Backs Database.flush: the buffered write-ahead log moves into a segment under the engine's
  // write lock, and the engine work runs inside released, unlike stats below.
  released([&] { write_engine(db.engine, [](NorvaneEngine& e) { e.flush_wal_to_segment(); }); });
  return nb::none();
}

nb::object close_body(Database& db) {
  // close_body also backs __exit__, so a poisoned lock reaches callers of both as the LockPoisoned
  // that exit_function handles.
  released([&] { write_engine(db.engine, [](NorvaneEngine& e) { e.close(); }); });
  return nb::none();
}

nb::object stats_body(Database& db) {
  // Keeps the interpreter lock: a writer never waits for it while holding the engine lock.
  const EngineStats s = read_engine(db.engine, [](const NorvaneEngine& e) { return e.stats(); });
  // PyDict_New returns a new reference or null with a Python error set; stealing it means the dict
  // is released if a later put raises.
  nb::object dict = nb::steal(PyDict_New());
  if (!dict.is_valid()) raise_pending();
  auto put = [&](const char* key, PyObject* value) {
    // The value is stolen before any check, so a failed conversion leaves nothing to release;
    // PyDict_SetItemString adds its own reference, and v drops the creation reference when the
    // lambda returns.
    nb::object v = nb::steal(value);
    if (!v.is_valid() || PyDict_SetItemString(dict.ptr(), key, v.ptr()) != 0) raise_pending();
  };
  auto put_u64 = [&](const char* key, std::uint64_t value) {
    // Each counter becomes a Python int, which has no fixed width, so no 64-bit value is
    // truncated.
    put(key, PyLong_FromUnsignedLongLong(value));
  };
  // The keys in the order callers see them.
  struct Field {
    const char* key;
    // A pointer to a uint64 member of EngineStats; null marks the one entry whose member has
    // another type.
    std::uint64_t EngineStats::*value;
  };
  // The dict's insertion order follows this array, and ram_estimate_bytes is appended after all of
  // these keys.
  static constexpr Field kFields[] = {
      {"vector_count", &EngineStats::vector_count},
      {"segment_count", &EngineStats::segment_count},
      {"buffered_vectors", &EngineStats::buffered_vectors},
      {"dimension", &EngineStats::dimension},
      {"bits", &EngineStats::bits},
      {"total_disk_bytes", &EngineStats::total_disk_bytes},
      {"has_index", nullptr},  // a bool
      {"index_nodes", &EngineStats::index_nodes},
      {"live_codes_bytes", &EngineStats::live_codes_bytes},
      {"live_slot_count", &EngineStats::live_slot_count},
      {"live_id_count", &EngineStats::live_id_count},
      {"live_vectors_count", &EngineStats::live_vectors_count},
      {"live_vectors_bytes_estimate", &EngineStats::live_vectors_bytes_estimate},
      {"metadata_entries", &EngineStats::metadata_entries},
      {"metadata_bytes_estimate", &EngineStats::metadata_bytes_estimate},
      {"ann_slot_count", &EngineStats::ann_slot_count},
      {"graph_nodes", &EngineStats::graph_nodes},
      {"metadata_index_bytes", &EngineStats::metadata_index_bytes},
      {"metadata_indexed_fields", &EngineStats::metadata_indexed_fields},
      {"unindexed_vectors", &EngineStats::unindexed_vectors},
      {"retired_nodes", &EngineStats::retired_nodes},
      {"index_search_list_size", &EngineStats::index_search_list_size},
  };
  for (const Field& f : kFields) {
    // has_index is a bool, which a uint64 member pointer cannot name, hence the null sentinel and
    // the separate conversion to True or False.
    if (f.value == nullptr) {
      put(f.key, PyBool_FromLong(s.has_index ? 1 : 0));
    } else {
      put_u64(f.key, s.*f.value);
    }
  }
  // A derived total of three resident byte counts: 1000 code bytes, 4000 vector bytes and 500
  // metadata bytes report 5500.
  put_u64("ram_estimate_bytes",
          s.live_codes_bytes + s.live_vectors_bytes_estimate + s.metadata_bytes_estimate);
  return dict;
}

// Implements __enter__. database_of rejects an object that was never opened with TypeError, and
// self is returned as a new reference because the caller owns the result of a METH_NOARGS
// function.
PyObject* enter_function(PyObject* self, PyObject* /*unused*/) {
  try {
    database_of(self);
  } catch (...) {
    set_python_error();
    return nullptr;
  }
  Py_INCREF(self);
  return self;
}

PyObject* exit_function(PyObject* self, PyObject* args) {
  try {
    Database& db = database_of(self);
    // The with statement calls __exit__ with three arguments, the first None on a normal exit;
    // anything else means the block is leaving through an exception.
    const bool unwinding = PyTuple_GET_SIZE(args) > 0 && PyTuple_GET_ITEM(args, 0) != Py_None;
    try {
      // Errors other than LockPoisoned propagate even while unwinding and reach Python through the
      // outer catch.
      close_body(db);
    } catch (const LockPoisoned&) {
      // Let the exception that left the block (most likely the fault itself) propagate.
      if (!unwinding) throw;
    }
    // Returning False tells the with statement not to suppress the block's exception.
    Py_RETURN_FALSE;
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

// Each docstring starts with "name(signature)\n--\n\n", the form CPython turns into
// __text_signature__. The descriptors built in add_method keep pointing at these structs, so they
// must live as long as the type.
PyMethodDef kEnterDef = {"__enter__", enter_function, METH_NOARGS, "__enter__($self)\n--\n\n"};
PyMethodDef kExitDef = {"__exit__", exit_function, METH_VARARGS,
                        "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
                        "Close the database (flush and trim its files)."};

PyObject* database_repr(PyObject* self) {
  try {
    Database& db = database_of(self);
    struct Summary {
      std::string path;
      std::uint64_t dimension = 0;
      DistanceMetric metric = DistanceMetric::kIp;
      std::uint64_t count = 0;
      bool poisoned = false;
    };
    // The engine fields are read under a shared lock inside released. Only plain C++ values cross
    // back, and the Python strings are built after the call returns.
    const Summary s = released([&] {
      std::shared_lock lock(db.engine->mutex);
      Summary out;
      const NorvaneEngine& e = *db.engine->engine;
      out.path = e.local_dir();
      out.poisoned = db.engine->poisoned;
      // A poisoned engine is not asked for its dimension, metric or count; the summary keeps its
      // zero defaults and the repr shows only the path.
      if (!out.poisoned) {
        out.dimension = e.dimension();
        out.metric = e.metric();
        out.count = e.count_with_filter(std::nullopt);
      }
      return out;
    });
    // The string is built from data and size rather than a C string, so %R quotes the full stored
    // path.
    nb::str path(s.path.data(), s.path.size());
    if (s.poisoned) {
      // PyUnicode_FromFormat returns a new reference, or null with an error set; either is a valid
      // tp_repr result.
      return PyUnicode_FromFormat("Database(path=%R, poisoned=True)", path.ptr());
    }
    return PyUnicode_FromFormat("Database(path=%R, dimension=%llu, metric='%s', count=%llu)",
                                path.ptr(), static_cast<unsigned long long>(s.dimension),
                                storage::metric_key(s.metric),
                                static_cast<unsigned long long>(s.count));
  } catch (...) {
    set_python_error();
    return nullptr;
  }
}

#ifdef NORVEX_TEST_HOOKS
// Test-only: an internal invariant violation under each kind of lock.
nb::object fault_under_write_lock_body(Database& db) {
  released([&] {
    // Per the InternalFault docstring, a fault during a write poisons the Database; the read-lock
    // hook below raises the same fault under a shared lock instead.
    write_engine(db.engine, [](NorvaneEngine&) { NVX_FAULT("forced fault (test hook)"); });
  });
  return nb::none();
}

nb::object fault_under_read_lock_body(Database& db) {
  released([&] {
    read_engine(db.engine, [](const NorvaneEngine&) { NVX_FAULT("forced fault (test hook)"); });
  });
  return nb::none();
}

// Test-only: how many candidates per result the searches rerank (NorvaneEngine::
// set_rerank_factor; 0 restores the default), for bench/rescore.py.
nb::object set_rerank_factor_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("_set_rerank_factor", {"factor"}, 1, args, kwargs);
  // An omitted factor or None becomes 0.
  const std::uint64_t factor = arg_opt_u64(a[0], "factor").value_or(0);
  released(
      [&] { write_engine(db.engine, [&](NorvaneEngine& e) { e.set_rerank_factor(factor); }); });
  return nb::none();
}

// The text signature makes $self positional-only and lets factor be passed by position or keyword.
PyMethodDef kSetRerankFactorDef = method_def<set_rerank_factor_body>(
    "_set_rerank_factor", "_set_rerank_factor($self, /, factor)\n--\n\n");
PyMethodDef kFaultWriteDef = noargs_def<fault_under_write_lock_body>(
    "_fault_under_write_lock", "_fault_under_write_lock($self)\n--\n\n");
PyMethodDef kFaultReadDef = noargs_def<fault_under_read_lock_body>(
    "_fault_under_read_lock", "_fault_under_read_lock($self)\n--\n\n");
#endif

// The docstrings come from docstrings.h and must begin with the same signature header for
// inspect.signature to see the parameters.
PyMethodDef kFlushDef = noargs_def<flush_body>("flush", doc::kFlush);
PyMethodDef kCloseDef = noargs_def<close_body>("close", doc::kClose);
PyMethodDef kStatsDef = noargs_def<stats_body>("stats", doc::kStats);

void add_method(PyObject* type, PyMethodDef* def) {
  // PyDescr_NewMethod binds def to the Database type, so a call on an instance passes that
  // instance as self. A null result or a failed setattr leaves a Python error for raise_pending.
  nb::object descr = nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type), def));
  if (!descr.is_valid() || PyObject_SetAttrString(type, def->ml_name, descr.ptr()) != 0) {
    raise_pending();
  }
}

void add_static_method(PyObject* type, PyMethodDef* def) {
  // A function with no bound self, wrapped in staticmethod, so that Database.open(...) is called
  // on the class and receives no instance.
  nb::object function = nb::steal(PyCFunction_NewEx(def, nullptr, nullptr));
  if (!function.is_valid()) raise_pending();
  nb::object wrapper = nb::steal(PyStaticMethod_New(function.ptr()));
  if (!wrapper.is_valid() || PyObject_SetAttrString(type, def->ml_name, wrapper.ptr()) != 0) {
    raise_pending();
  }
}

// Slots nanobind installs on the type, serving len(db), `x in db` and repr(db); the zero entry
// ends the list.
PyType_Slot kDatabaseSlots[] = {
    {Py_mp_length, reinterpret_cast<void*>(database_len)},
    {Py_sq_contains, reinterpret_cast<void*>(database_contains)},
    {Py_tp_repr, reinterpret_cast<void*>(database_repr)},
    {0, nullptr},
};

}  // namespace

// Returns null until the module has initialised.
PyObject* internal_fault_type() { return g_internal_fault; }

void to_py_runtime(const Error& error) noexcept {
  // The RuntimeError carries the engine's own message text.
  PyErr_SetString(PyExc_RuntimeError, error.what());
}

// Must be called inside a catch handler, because the bare throw rethrows the exception being
// handled. Handlers run from specific to general: bad_alloc precedes std::exception because it
// derives from it, and a Python error thrown through C++ is restored unchanged.
void set_python_error() noexcept {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const LockPoisoned&) {
    PyErr_SetString(PyExc_RuntimeError, kPoisonedMessage);
  } catch (const Error& e) {
    to_py_runtime(e);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // A Fault, or any exception the engine does not promise: a bug, never swallowed.
    PyErr_SetString(g_internal_fault, e.what());
  } catch (...) {
    PyErr_SetString(g_internal_fault, "unknown C++ exception");
  }
}

Database& database_of(PyObject* self) {
  // inst_ready is false for a Database whose state was never constructed; __init__ always raises,
  // so only open builds one. Any method on such an object raises TypeError instead of reading
  // unset storage.
  if (!nb::inst_ready(self)) {
    raise(PyExc_TypeError, "Database object is not initialised; use Database.open()");
  }
  return *nb::inst_ptr<Database>(self);
}

}  // namespace norvex::python

NB_MODULE(_core, m) {
  namespace py = norvex::python;
  namespace nb = nanobind;
  using py::Database;
  m.doc() = "";

  // Deriving from BaseException keeps `except Exception` from catching it. A failure to create the
  // type aborts the module import.
  py::g_internal_fault = PyErr_NewExceptionWithDoc(
      "norvex.InternalFault",
      "An internal invariant of norvex was violated (a bug). Derived from BaseException so that\n"
      "`except Exception` does not swallow it; a fault during a write poisons the Database.",
      PyExc_BaseException, nullptr);
  if (py::g_internal_fault == nullptr) throw nb::python_error();

  nb::class_<Database> cls(m, "Database", py::doc::kClass, nb::type_slots(py::kDatabaseSlots),
                           nb::is_final());
  // Any Database(...) call raises TypeError, so handles come only from the static open.
  cls.def("__init__",
          [](Database*, nb::args, nb::kwargs) { throw nb::type_error("No constructor defined"); });
  // The class reports itself as norvex.Database rather than under the extension module's name.
  cls.attr("__module__") = "norvex";

  PyObject* type = cls.ptr();
  py::add_static_method(type, &py::kOpenDef);
  // Each entry becomes a method descriptor on the class, carrying its own text signature.
  for (PyMethodDef* def : {&py::kInsertDef,
                           &py::kInsertBatchDef,
                           &py::kUpsertDef,
                           &py::kUpdateDef,
                           &py::kDeleteDef,
                           &py::kDeleteBatchDef,
                           &py::kCountDef,
                           &py::kGetDef,
                           &py::kGetManyDef,
                           &py::kListAllDef,
                           &py::kSearchDef,
                           &py::kCreateIndexDef,
                           &py::kStatsDef,
                           &py::kFlushDef,
                           &py::kCloseDef,
                           &py::kUpdateMetadataDef,
                           &py::kQueryDef,
                           &py::kListIdsDef,
                           &py::kListMetadataValuesDef,
                           &py::kGetVectorsDef,
                           &py::kEnterDef,
                           &py::kExitDef}) {
    py::add_method(type, def);
  }
#ifdef NORVEX_TEST_HOOKS
  py::add_method(type, &py::kFaultWriteDef);
  py::add_method(type, &py::kFaultReadDef);
  py::add_method(type, &py::kSetRerankFactorDef);
  py::add_method(type, &py::kListIdsEvaluatedDef);
  // Test-only: lowers the SIMD level in force for the process (common/cpu.h), e.g. to measure
  // the AVX2 kernels on an AVX-512 machine (bench/compare.py --simd-level).
  cls.def_static("_set_simd_level", [](nb::str name) {
    const std::optional<norvex::SimdLevel> level = norvex::parse_simd_level(name.c_str());
    // Only levels this CPU supports are accepted; a name that does not parse, or names a higher
    // level, raises ValueError naming the CPU's level.
    if (!level || *level > norvex::cpu_simd_level()) {
      throw nb::value_error((std::string("unknown SIMD level or above this CPU's (") +
                             norvex::simd_level_name(norvex::cpu_simd_level()) +
                             "): " + name.c_str())
                                .c_str());
    }
    norvex::set_simd_level(*level);
  });
  // Test-only: the graph search's upper-level beam for the process (storage/graph/graph.h),
  // and the nodes the calling thread's searches score per level, to measure the beam
  // (bench/upper_beam.py).
  cls.def_static("_set_graph_upper_beam",
                 [](std::size_t beam) { norvex::storage::set_graph_upper_beam(beam); });
  cls.def_static("_graph_walk_counts", [](bool start) {
    // The counters belong to the calling thread. Each call returns what was gathered since the
    // previous call as [searches, scored per level...]; for example, 3 searches scoring 40 and 12
    // nodes give [3, 40, 12]. The call then zeroes the counters and keeps counting only when start
    // is true.
    thread_local norvex::storage::GraphWalkCounts counts;
    std::vector<std::uint64_t> out{counts.searches};
    for (const std::uint64_t c : counts.scored) out.push_back(c);
    counts = {};
    norvex::storage::set_graph_walk_counts(start ? &counts : nullptr);
    return out;
  });
  // Test-only: the process exits (status 86) before the K+1-th object upload of an s3://
  // publish, as a process killed between uploads would (storage/remote_store.h).
  cls.def_static("_s3_exit_after_uploads", [](int uploads) {
    norvex::storage::RemoteStore::set_exit_after_uploads(uploads);
  });
  // Test-only: one operation of the s3:// provider on `uri` with the given options (the keys
  // of storage_options, no environment): "read" -> bytes, "write" -> None, "list" -> [str],
  // "delete" -> None, "exists" -> bool, "size" -> int, "create_if_absent" -> bool.
  cls.def_static(
      "_s3_provider_op",
      [](const std::string& uri, const std::map<std::string, std::string>& options,
         const std::string& op, const std::string& name, nb::bytes data) -> nb::object {
        auto provider = norvex::storage::make_s3_provider(
            norvex::storage::parse_s3_uri(uri), norvex::storage::s3_options_from_map(options));
        // The view points into data's buffer, which stays alive for the whole call; operations
        // that take no payload ignore it.
        const norvex::ByteView bytes(reinterpret_cast<const std::uint8_t*>(data.c_str()),
                                     data.size());
        try {
          if (op == "read") {
            const norvex::Bytes b = provider->read(name);
            return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
          }
          if (op == "write") {
            provider->write(name, bytes);
            return nb::none();
          }
          if (op == "list") return nb::cast(provider->list(name));
          if (op == "delete") {
            provider->remove(name);
            return nb::none();
          }
          if (op == "exists") return nb::bool_(provider->exists(name));
          if (op == "size") return nb::int_(provider->size(name));
          if (op == "create_if_absent") return nb::bool_(provider->create_if_absent(name, bytes));
        } catch (const norvex::Error& e) {
          // Engine errors are rethrown as std::runtime_error, which nanobind turns into
          // RuntimeError.
          throw std::runtime_error(e.what());
        }
        // Reached only when op names none of the operations above.
        throw nb::value_error(("unknown provider operation: " + op).c_str());
      },
      nb::arg("uri"), nb::arg("options"), nb::arg("op"), nb::arg("name") = "",
      nb::arg("data") = nb::bytes(""));
#endif

  // NorvaneDB is a second name for the same class object, not a subclass.
  m.attr("NorvaneDB") = m.attr("Database");
}
