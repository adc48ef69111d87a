// Conversions between Python objects and engine values: metadata and filters (JSON values
// and property maps), the per-row lists of batch calls, NumPy arrays, and stored records.
//
// Every function here runs with the interpreter lock held and never touches the engine lock.
// A failure sets the Python error indicator and throws nb::python_error (see raise()); the
// method wrappers in module.cpp turn that back into the pending Python exception.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "storage/engine/engine.h"
#include "storage/metadata.h"

namespace norvex::python {

namespace nb = nanobind;

// Values may nest at most as deep as a stored property can (0 = scalar); the bound also stops
// self-referencing lists and dicts.
inline constexpr std::size_t kMaxValueDepth = storage::kMaxPropertyDepth;

// Sets `type` with `message` as the pending Python exception and throws nb::python_error.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Throws nb::python_error for the exception already pending.
[[noreturn]] void raise_pending();

// Whether `obj` is a NumPy boolean scalar (which the interpreter does not count as a bool).
bool is_numpy_bool(PyObject* obj);

// Whether `obj` converts to a float: a float, or a type with __float__ or __index__.
bool has_float(PyObject* obj);

// "'<type name>' object cannot be converted to '<target>'": the text of every refused type.
std::string cannot_convert(PyObject* obj, std::string_view target);

// The UTF-8 bytes of a str (or subclass). Not a str: TypeError "... 'PyString'". A str that
// cannot be encoded (a lone surrogate) raises the interpreter's UnicodeEncodeError.
std::string to_utf8(PyObject* obj);

// JSON value -> new Python object (objects as dicts in ascending key order; unsigned values
// above 2^63-1 stay exact ints).
nb::object json_to_py(const Json& value);

// dict (or nothing) -> property map. `d` may be nullptr or None (both give an empty map);
// otherwise it must be a dict. Each value is converted as JSON: None, bool (before int, so
// True is true), ints that fit in 64 signed bits (non-negative ones as unsigned), anything with
// __float__ / __index__ as a float (NaN and infinities as null), UTF-8-encodable str, list,
// dict with str keys. Anything else (tuple, set, bytes, dates, other instances) raises
// TypeError, and a str that cannot be encoded ValueError, naming where the value sits ("value
// at 'a.b[2]' has type 'tuple'..."). A non-str key raises TypeError; nesting deeper than
// kMaxValueDepth raises ValueError.
PropertyMap parse_pydict(PyObject* d);

// A filter argument (dict or nothing) -> property map, as parse_pydict, then checked with
// storage::engine::filter::filter_problem: a malformed filter raises ValueError with the text
// that names its fault ("invalid filter: ..."). Call it before any engine work.
PropertyMap parse_filter(PyObject* d);

// The `metadatas` argument of insert_batch -> n property maps. Absent or None: n empty maps.
// A list or tuple of another length: ValueError; an element that is not a dict: TypeError; a
// str, bytes or anything that is not a sequence: TypeError.
std::vector<PropertyMap> parse_metadata_rows(PyObject* metadatas, std::size_t n);

// The `documents` argument of insert_batch -> n optional documents. Absent or None: n absent
// documents. A list or tuple of another length: ValueError; None elements are absent
// documents; other non-str elements: TypeError; a str, bytes or a non-sequence: TypeError.
std::vector<std::optional<std::string>> parse_document_rows(PyObject* documents, std::size_t n);

// {"id": ..., "metadata": {...}} plus "document" only when the record has one.
nb::object get_result_to_py(const storage::engine::GetResult& r);

// Property map -> new dict (values through json_to_py).
nb::object properties_to_py(const PropertyMap& properties);

// A vector argument as its errors name it: `name` ("vector", "query", "vectors",
// "query_embeddings"), the number of dimensions it must have (1 or 2), and the database
// dimension (the components of a vector or of each row). When `shape_message` is set, a
// ValueError with exactly that text replaces the TypeError of a wrong number of dimensions and
// of an object that is no sequence or array at all.
struct VectorArg {
  const char* name;
  int ndim;
  std::uint64_t dimension;
  const char* shape_message = nullptr;
};

// A read-only view of an argument's numbers as a float32 or float64 array of any shape and
// arbitrary (byte) strides. Holds the exporter's buffer (and so any array converted for it)
// until destroyed; use with the interpreter lock held, except for the row reads, which touch
// only the held buffer and may run on other threads while the view lives.
class ArrayView {
 public:
  // Reads `obj` as numbers. A NumPy array of native float32 or float64 is read in place, as
  // it is; anything else NumPy can read as real numbers (a list or tuple, nested for a
  // matrix; an array of float16, integers or another byte order; a memoryview or any other
  // buffer or array-like) is converted once by NumPy, to float64 unless it already came out
  // as native float32 or float64. Raises TypeError naming `arg` when the content is not real
  // numbers (str, bytes, None, bool, complex elements), and ValueError naming `arg` for nested
  // sequences of uneven lengths. The number of dimensions is not checked (see ndim()).
  static ArrayView read(PyObject* obj, const VectorArg& arg);

  ArrayView(ArrayView&& other) noexcept;
  ArrayView& operator=(ArrayView&&) = delete;
  ArrayView(const ArrayView&) = delete;
  ~ArrayView();

  int ndim() const;
  std::string shape_text() const;  // "(2, 4)", "(8,)", "()"

  // Defined for 1 or 2 dimensions only.
  std::size_t rows() const;  // the first dimension (1-D: 1)
  std::size_t cols() const;  // the second dimension (1-D: the length)

  // Row `i` (a 1-D array is its row 0), widened exactly or narrowed to nearest.
  std::vector<double> row_f64(std::size_t i) const;
  std::vector<float> row_f32(std::size_t i) const;
  // Row `i` in place, where it is stored as consecutive float32 values; otherwise empty.
  std::span<const float> f32_row_in_place(std::size_t i) const;

 private:
  ArrayView() = default;
  // Takes the buffer of a NumPy array of native float32 or float64; false (no error pending)
  // for any other element type.
  bool take(PyObject* array);
  const char* row_start(std::size_t i) const;
  Py_ssize_t col_stride() const;
  template <typename Out>
  std::vector<Out> row(std::size_t i) const;

  Py_buffer view_{};
  bool is_f32_ = false;
  bool held_ = false;
};

// `vector` of insert/update/upsert and `query` of search: numbers of one dimension (see
// ArrayView::read), copied into 64-bit floats. Another number of dimensions: TypeError
// "<name> must be 1-dimensional with <d> components, got shape <shape>". Its length is not
// checked: the engine refuses a vector of the wrong length.
std::vector<double> extract_vector(PyObject* obj, const char* name, std::uint64_t dimension);

// `vectors` of insert_batch and `query_embeddings` of query (arg.ndim is 2): numbers of two
// dimensions. Another number of dimensions: TypeError "<name> must be 2-dimensional with <d>
// components per row, got shape <shape>", or arg.shape_message.
ArrayView extract_matrix(PyObject* obj, const VectorArg& arg);

// A new C-contiguous NumPy float32 array of shape (rows, cols), uninitialised. `data` is set to
// its memory, which stays valid (and may be written without the interpreter lock) while the
// array is referenced and not handed to Python code.
nb::object new_f32_matrix(std::size_t rows, std::size_t cols, float*& data);

}  // namespace norvex::python
