// The Database methods that only read: search, query, get, get_many, list_all, list_ids,
// count, list_metadata_values, and the len() and `in` protocol slots.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "python/args.h"
#include "python/convert.h"
#include "python/database.h"
#include "python/docstrings.h"

namespace norvex::python {
namespace {

using storage::engine::GetResult;
using storage::engine::SearchResult;

// Which keys a hit dict gets.
enum IncludeBit : unsigned { kId = 1, kScore = 2, kMetadata = 4, kDocument = 8 };
// The mask used when `include` is None: hits of search get all four keys.
constexpr unsigned kIncludeAll = kId | kScore | kMetadata | kDocument;

// Names outside the four are ignored, and repeats are harmless; an empty list gives mask 0, so
// each hit becomes an empty dict.
unsigned include_mask(const std::vector<std::string>& names) {
  unsigned mask = 0;
  for (const std::string& name : names) {
    if (name == "id") mask |= kId;
    if (name == "score") mask |= kScore;
    if (name == "metadata") mask |= kMetadata;
    if (name == "document") mask |= kDocument;
  }
  return mask;
}

// A filter argument: none when absent or when the converted map is empty. A malformed filter
// raises ValueError.
std::optional<PropertyMap> read_filter(PyObject* dict) {
  PropertyMap map = parse_filter(dict);
  // An empty filter dict is treated like no filter at all, so {} searches or counts every record.
  if (map.empty()) return std::nullopt;
  return map;
}

nb::object str_to_py(const std::string& s) {
  // A null errors argument means strict decoding: bytes that are not valid UTF-8 raise
  // UnicodeDecodeError through raise_pending.
  PyObject* obj = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (obj == nullptr) raise_pending();
  return nb::steal(obj);
}

void set_item(const nb::object& dict, const char* key, const nb::object& value) {
  // PyDict_SetItemString does not steal the value: the dict takes its own reference, and the
  // caller's object is released when it goes out of scope.
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) raise_pending();
}

nb::object hit_to_py(const SearchResult& r, unsigned mask) {
  nb::object hit = nb::steal(PyDict_New());
  if (!hit.is_valid()) raise_pending();
  if (mask & kId) set_item(hit, "id", str_to_py(r.id));
  if (mask & kScore) set_item(hit, "score", nb::steal(PyFloat_FromDouble(r.score)));
  if (mask & kMetadata) set_item(hit, "metadata", properties_to_py(r.metadata.properties));
  // A hit without a document gets no "document" key even when it was requested, unlike metadata,
  // which is always set when requested.
  if ((mask & kDocument) && r.metadata.document) {
    set_item(hit, "document", str_to_py(*r.metadata.document));
  }
  return hit;
}

// A new list of convert(item) for every item, in order.
template <typename T, typename Fn>
nb::object list_to_py(const std::vector<T>& items, Fn&& convert) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list.is_valid()) raise_pending();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(). If a conversion throws, the slots not
    // yet filled stay NULL, which list deallocation tolerates when the list object is freed.
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), convert(items[i]).release().ptr());
  }
  return list;
}

nb::object hits_to_py(const std::vector<SearchResult>& results, unsigned mask) {
  return list_to_py(results, [&](const SearchResult& r) { return hit_to_py(r, mask); });
}

nb::object strings_to_py(const std::vector<std::string>& strings) {
  return list_to_py(strings, [](const std::string& s) { return str_to_py(s); });
}

std::optional<std::uint64_t> arg_upper_beam(PyObject* obj) {
  const std::optional<std::uint64_t> beam = arg_opt_u64(obj, "ann_upper_beam");
  // A beam of None stays absent, while 0 is refused; any value of 1 or more passes through.
  if (beam && *beam == 0) raise(PyExc_ValueError, "ann_upper_beam must be at least 1");
  return beam;
}

nb::object search_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a(
      "search",
      {"query", "top_k", "filter", "_use_ann", "ann_search_list_size", "include", "ann_upper_beam"},
      2, args, kwargs);
  const std::uint64_t top_k = arg_u64(a[1], "top_k", 0);
  PyObject* filter_dict = arg_opt_dict(a[2], "filter");
  const bool use_ann = arg_bool(a[3], "_use_ann", false);
  const std::optional<std::uint64_t> list_size = arg_opt_u64(a[4], "ann_search_list_size");
  const unsigned mask =
      a[5] == nullptr || a[5] == Py_None ? kIncludeAll : include_mask(arg_str_seq(a[5], "include"));
  const std::optional<std::uint64_t> beam = arg_upper_beam(a[6]);

  // The vector is checked against the database's dimension here, with the interpreter lock held,
  // after every other argument has been read.
  const std::vector<double> query = extract_vector(a[0], "query", dimension_of(db));
  const std::optional<PropertyMap> filter = read_filter(filter_dict);
  // The engine call runs with the interpreter lock released, so only C++ values built above may be
  // used inside it.
  const std::vector<SearchResult> results = released([&] {
    return read_engine(db.engine, [&](const NorvaneEngine& e) {
      return e.search_with_filter_and_ann(query, top_k, filter, list_size, use_ann, beam);
    });
  });
  // The conversion back to Python objects runs after released has retaken the interpreter lock.
  return hits_to_py(results, mask);
}

nb::object query_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("query",
         {"query_embeddings", "n_results", "where_filter", "_use_ann", "ann_search_list_size",
          "ann_upper_beam"},
         1, args, kwargs);
  const std::uint64_t n_results = arg_u64(a[1], "n_results", 10);
  PyObject* filter_dict = arg_opt_dict(a[2], "where_filter");
  const bool use_ann = arg_bool(a[3], "_use_ann", false);
  const std::optional<std::uint64_t> list_size = arg_opt_u64(a[4], "ann_search_list_size");
  const std::optional<std::uint64_t> beam = arg_upper_beam(a[5]);

  std::vector<std::vector<double>> rows;
  {
    // The text of a wrong number of dimensions here is fixed, and kept.
    const ArrayView matrix =
        extract_matrix(a[0], {"query_embeddings", 2, dimension_of(db),
                              "query_embeddings must be a 2-D numpy array (float32 or float64)"});
    // Each row is copied into a vector of double inside this block, so the ArrayView is gone
    // before the engine runs without the interpreter lock.
    rows.reserve(matrix.rows());
    for (std::size_t i = 0; i < matrix.rows(); ++i) rows.push_back(matrix.row_f64(i));
  }
  const std::optional<PropertyMap> filter = read_filter(filter_dict);
  const std::vector<std::vector<SearchResult>> results = released([&] {
    // The rows share each pass over the codes; the results are those of a search per row.
    return read_engine(db.engine, [&](const NorvaneEngine& e) {
      return e.search_batch_with_filter_and_ann(rows, n_results, filter, list_size, use_ann, beam);
    });
  });
  // The result holds one list of hits per query row, in row order, each hit with all four keys;
  // query takes no `include`.
  return list_to_py(
      results, [](const std::vector<SearchResult>& hits) { return hits_to_py(hits, kIncludeAll); });
}

nb::object get_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("get", {"id"}, 1, args, kwargs);
  const std::string id = arg_str(a[0], "id");
  const std::optional<GetResult> record = released(
      [&] { return read_engine(db.engine, [&](const NorvaneEngine& e) { return e.get(id); }); });
  // A missing id gives None rather than an error.
  if (!record) return nb::none();
  return get_result_to_py(*record);
}

nb::object get_many_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("get_many", {"ids"}, 1, args, kwargs);
  const std::vector<std::string> ids = arg_str_seq(a[0], "ids");
  const std::vector<std::optional<GetResult>> records = released([&] {
    return read_engine(db.engine, [&](const NorvaneEngine& e) { return e.get_many(ids); });
  });
  // The result has one entry per requested id, in the order given, with None where a record is
  // missing.
  return list_to_py(records, [](const std::optional<GetResult>& r) {
    return r ? get_result_to_py(*r) : nb::none();
  });
}

nb::object get_vectors_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("get_vectors", {"ids"}, 1, args, kwargs);
  const std::vector<std::string> ids = arg_str_seq(a[0], "ids");
  const std::size_t d = dimension_of(db);
  float* data = nullptr;
  // The array is allocated first, and new_f32_matrix sets `data`; the engine then writes the rows
  // straight into its buffer, which nothing else can see until it is returned.
  nb::object array = new_f32_matrix(ids.size(), d, data);
  const std::optional<std::size_t> missing = released([&] {
    return read_engine(db.engine, [&](const NorvaneEngine& e) {
      return e.stored_vectors(ids, std::span<float>(data, ids.size() * d));
    });
  });
  // `missing` is an index into ids. The id there becomes the KeyError's argument, and the partly
  // filled array is discarded.
  if (missing) {
    nb::object id = str_to_py(ids[*missing]);
    PyErr_SetObject(PyExc_KeyError, id.ptr());
    throw nb::python_error();
  }
  return array;
}

nb::object list_all_body(Database& db) {
  // Keeps the interpreter lock: see database.h for why this cannot deadlock.
  const std::vector<std::string> ids =
      read_engine(db.engine, [](const NorvaneEngine& e) { return e.list_all_ids(); });
  return strings_to_py(ids);
}

nb::object list_ids_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("list_ids", {"where_filter", "limit", "offset"}, 0, args, kwargs);
  PyObject* filter_dict = arg_opt_dict(a[0], "where_filter");
  const std::optional<std::uint64_t> limit = arg_opt_u64(a[1], "limit");
  // Offset defaults to 0 when absent.
  const std::uint64_t offset = arg_u64(a[2], "offset", 0);
  const std::optional<PropertyMap> filter = read_filter(filter_dict);
  const std::vector<std::string> ids = released([&] {
    return read_engine(db.engine, [&](const NorvaneEngine& e) {
      return e.list_with_filter_page(filter, limit, offset);
    });
  });
  return strings_to_py(ids);
}

nb::object count_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("count", {"filter"}, 0, args, kwargs);
  PyObject* filter_dict = arg_opt_dict(a[0], "filter");
  const std::optional<PropertyMap> filter = read_filter(filter_dict);
  const std::uint64_t count = released([&] {
    return read_engine(db.engine,
                       [&](const NorvaneEngine& e) { return e.count_with_filter(filter); });
  });
  // PyLong_FromUnsignedLongLong covers the whole uint64 range of the count.
  return nb::steal(PyLong_FromUnsignedLongLong(count));
}

nb::object list_metadata_values_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("list_metadata_values", {"field"}, 1, args, kwargs);
  const std::string field = arg_str(a[0], "field");
  const auto counts = released([&] {
    return read_engine(db.engine,
                       [&](const NorvaneEngine& e) { return e.list_metadata_values(field); });
  });
  nb::object dict = nb::steal(PyDict_New());
  if (!dict.is_valid()) raise_pending();
  // Each value becomes a str key mapped to its count; PyDict_SetItem keeps its own references to
  // both temporaries.
  for (const auto& [text, count] : counts) {
    nb::object value = nb::steal(PyLong_FromUnsignedLongLong(count));
    if (PyDict_SetItem(dict.ptr(), str_to_py(text).ptr(), value.ptr()) != 0) raise_pending();
  }
  return dict;
}

#ifdef NORVEX_TEST_HOOKS
// Test-only: list_ids with the filter evaluated on every record, not planned over the indexes.
nb::object list_ids_evaluated_body(Database& db, PyObject* args, PyObject* kwargs) {
  Args a("_list_ids_evaluated", {"where_filter"}, 0, args, kwargs);
  const std::optional<PropertyMap> filter = read_filter(arg_opt_dict(a[0], "where_filter"));
  const std::vector<std::string> ids = released([&] {
    return read_engine(db.engine, [&](const NorvaneEngine& e) {
      // Without a filter, or with an empty one, every id is listed, as list_all does.
      return filter ? e.list_ids_evaluated(*filter) : e.list_all_ids();
    });
  });
  return strings_to_py(ids);
}
#endif

}  // namespace

#ifdef NORVEX_TEST_HOOKS
PyMethodDef kListIdsEvaluatedDef = method_def<list_ids_evaluated_body>(
    "_list_ids_evaluated", "_list_ids_evaluated($self, /, where_filter=None)\n--\n\n");
#endif
PyMethodDef kCountDef = method_def<count_body>("count", doc::kCount);
PyMethodDef kGetDef = method_def<get_body>("get", doc::kGet);
PyMethodDef kGetManyDef = method_def<get_many_body>("get_many", doc::kGetMany);
PyMethodDef kGetVectorsDef = method_def<get_vectors_body>("get_vectors", doc::kGetVectors);
PyMethodDef kListAllDef = noargs_def<list_all_body>("list_all", doc::kListAll);
PyMethodDef kSearchDef = method_def<search_body>("search", doc::kSearch);
PyMethodDef kQueryDef = method_def<query_body>("query", doc::kQuery);
PyMethodDef kListIdsDef = method_def<list_ids_body>("list_ids", doc::kListIds);
PyMethodDef kListMetadataValuesDef =
    method_def<list_metadata_values_body>("list_metadata_values", doc::kListMetadataValues);

// A C slot for len(); C++ exceptions must not cross into the interpreter, so each one is turned
// into a Python error and -1 is returned.
Py_ssize_t database_len(PyObject* self) {
  try {
    Database& db = database_of(self);
    // Keeps the interpreter lock, like stats and list_all.
    const std::uint64_t count = read_engine(
        db.engine, [](const NorvaneEngine& e) { return e.count_with_filter(std::nullopt); });
    // Py_ssize_t is signed: on a 64-bit build, counts above 2^63-1 raise OverflowError rather than
    // wrapping to a negative length.
    if (count > static_cast<std::uint64_t>(std::numeric_limits<Py_ssize_t>::max())) {
      PyErr_SetString(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
      return -1;
    }
    return static_cast<Py_ssize_t>(count);
  } catch (...) {
    set_python_error();
    return -1;
  }
}

// A C slot for `in`: 1 or 0, or -1 with an error set. A key that is not a str fails in arg_str, so
// the expression raises instead of giving False.
int database_contains(PyObject* self, PyObject* id_obj) {
  try {
    Database& db = database_of(self);
    const std::string id = arg_str(id_obj, "id");
    const bool found = released([&] {
      // Presence is tested by fetching the whole record and discarding it.
      return read_engine(db.engine, [&](const NorvaneEngine& e) { return e.get(id).has_value(); });
    });
    return found ? 1 : 0;
  } catch (...) {
    set_python_error();
    return -1;
  }
}

}  // namespace norvex::python
