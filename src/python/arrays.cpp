// Vectors and matrices from Python: NumPy arrays of native float32 or float64 read in place,
// anything else that NumPy reads as real numbers converted once; shape errors name the shape.
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "python/convert.h"

namespace norvex::python {

namespace {

// Calls lookup() once and keeps the new reference it returns in `slot` for the life of the
// process; nullptr (the error cleared) when the lookup fails. No function-local static
// initialiser here: an import may let another thread run, which would then wait on the
// initialiser's guard while holding the interpreter lock.
template <typename Lookup>
PyObject* kept(PyObject*& slot, bool& looked_up, Lookup lookup) {
  if (!looked_up) {
    PyObject* found = lookup();
    if (found == nullptr) PyErr_Clear();
    if (!looked_up) {  // another thread may have finished first during the lookup
      slot = found;
      looked_up = true;
    } else {
      Py_XDECREF(found);
    }
  }
  return slot;
}

// The numpy module; nullptr when NumPy cannot be imported (then nothing reads as numbers).
PyObject* numpy_module() {
  static PyObject* module = nullptr;
  static bool looked_up = false;
  return kept(module, looked_up, [] { return PyImport_ImportModule("numpy"); });
}

// numpy.ndarray; nullptr without NumPy.
PyObject* ndarray_type() {
  static PyObject* type = nullptr;
  static bool looked_up = false;
  return kept(type, looked_up, []() -> PyObject* {
    PyObject* numpy = numpy_module();
    return numpy != nullptr ? PyObject_GetAttrString(numpy, "ndarray") : nullptr;
  });
}

// Whether a buffer format string names a native-order element of the given kind ('f' or 'd').
bool is_native(const char* format, char kind) {
  if (format == nullptr) return false;
  if (format[0] == kind && format[1] == '\0') return true;
  const bool little_ok = std::endian::native == std::endian::little && format[0] == '<';
  const bool big_ok = std::endian::native == std::endian::big && format[0] == '>';
  return (format[0] == '@' || format[0] == '=' || little_ok || big_ok) && format[1] == kind &&
         format[2] == '\0';
}

bool is_ndarray(PyObject* obj) {
  PyObject* ndarray = ndarray_type();
  if (ndarray == nullptr) return false;
  const int is_array = PyObject_IsInstance(obj, ndarray);
  if (is_array < 0) PyErr_Clear();
  return is_array > 0;
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// "vector must be 1-dimensional with 8 components" / "vectors must be 2-dimensional with 8
// components per row": the start of every shape error.
std::string expected_shape(const VectorArg& arg) {
  std::string text = std::string(arg.name) + " must be " + std::to_string(arg.ndim) +
                     "-dimensional with " + std::to_string(arg.dimension) + " components";
  if (arg.ndim == 2) text += " per row";
  return text;
}

// A sequence that may be a row or a nested vector (not a str, bytes or bytearray, which NumPy
// reads as one value).
bool is_nested_sequence(PyObject* obj) {
  return PySequence_Check(obj) && !PyUnicode_Check(obj) && !PyBytes_Check(obj) &&
         !PyByteArray_Check(obj);
}

// NumPy refused `obj` with a ValueError (pending). When `obj` is a sequence of uneven nesting,
// replaces that error by a ValueError naming what is uneven: for a matrix, the first row that
// is not a sequence of `dimension` items; for a vector, that it nests. Otherwise the NumPy
// error propagates as it is.
[[noreturn]] void raise_uneven(PyObject* obj, const VectorArg& arg) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  nb::object keep_type = nb::steal(type), keep_value = nb::steal(value),
             keep_traceback = nb::steal(traceback);
  if (is_nested_sequence(obj)) {
    nb::object items = nb::steal(PySequence_Fast(obj, ""));
    if (!items.is_valid()) {
      PyErr_Clear();
    } else {
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), i);
        const bool nested = is_nested_sequence(item);
        if (arg.ndim == 1 && nested) {
          raise(PyExc_ValueError, expected_shape(arg) + ", got nested sequences of uneven lengths");
        }
        if (arg.ndim != 2) continue;
        if (!nested) {
          raise(PyExc_ValueError, expected_shape(arg) + ", row " + std::to_string(i) +
                                      " is not a sequence but '" + type_name(item) + "'");
        }
        const Py_ssize_t length = PySequence_Size(item);
        if (length < 0) {
          PyErr_Clear();
          continue;
        }
        if (static_cast<std::uint64_t>(length) != arg.dimension) {
          raise(PyExc_ValueError, expected_shape(arg) + ", row " + std::to_string(i) + " has " +
                                      std::to_string(length) + " components");
        }
      }
    }
  }
  PyErr_Restore(keep_type.release().ptr(), keep_value.release().ptr(),
                keep_traceback.release().ptr());
  raise_pending();
}

// The first element of an object array that is not a real number (None, str, a list, ...), or
// nullptr when all are numbers. Elements with __float__ or __index__ count as numbers.
nb::object first_non_number(PyObject* array) {
  nb::object items = nb::steal(PyObject_CallMethod(array, "ravel", nullptr));
  if (!items.is_valid()) raise_pending();
  nb::object list = nb::steal(PySequence_List(items.ptr()));
  if (!list.is_valid()) raise_pending();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), i);
    if (!has_float(item) || PyBool_Check(item) || is_numpy_bool(item)) return nb::borrow(item);
  }
  return nb::object();
}

}  // namespace

bool ArrayView::take(PyObject* array) {
  if (PyObject_GetBuffer(array, &view_, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return false;
  }
  held_ = true;
  if (is_native(view_.format, 'f') && view_.itemsize == 4) {
    is_f32_ = true;
  } else if (is_native(view_.format, 'd') && view_.itemsize == 8) {
    is_f32_ = false;
  } else {
    PyBuffer_Release(&view_);
    held_ = false;
    return false;
  }
  return true;
}

ArrayView ArrayView::read(PyObject* obj, const VectorArg& arg) {
  ArrayView view;
  // A NumPy array of native float32 or float64 is read where it is, without a copy.
  if (is_ndarray(obj) && view.take(obj)) return view;

  PyObject* numpy = numpy_module();
  if (numpy == nullptr) {
    raise(PyExc_TypeError, std::string(arg.name) + " needs NumPy, which cannot be imported");
  }
  nb::object array = nb::steal(PyObject_CallMethod(numpy, "asarray", "(O)", obj));
  if (!array.is_valid()) {
    if (PyErr_ExceptionMatches(PyExc_ValueError)) raise_uneven(obj, arg);
    raise_pending();
  }
  nb::object dtype = nb::steal(PyObject_GetAttrString(array.ptr(), "dtype"));
  if (!dtype.is_valid()) raise_pending();
  nb::object kind_obj = nb::steal(PyObject_GetAttrString(dtype.ptr(), "kind"));
  if (!kind_obj.is_valid()) raise_pending();
  const std::string kind = to_utf8(kind_obj.ptr());
  nb::object ndim = nb::steal(PyObject_GetAttrString(array.ptr(), "ndim"));
  if (!ndim.is_valid()) raise_pending();
  const bool scalar = PyLong_AsLong(ndim.ptr()) == 0;  // None, a str, a number

  if (kind != "f" && kind != "i" && kind != "u") {
    std::string got;
    if (kind == "O") {
      nb::object bad = first_non_number(array.ptr());
      if (bad.is_valid()) got = type_name(bad.ptr());
    } else if (kind == "U") {
      got = "str";
    } else if (kind == "S") {
      got = "bytes";
    } else {
      nb::object name = nb::steal(PyObject_GetAttrString(dtype.ptr(), "name"));
      if (!name.is_valid()) raise_pending();
      got = to_utf8(name.ptr());
    }
    if (!got.empty()) {
      if (scalar) {
        if (arg.shape_message != nullptr) raise(PyExc_ValueError, arg.shape_message);
        raise(PyExc_TypeError, std::string(arg.name) +
                                   " must be a sequence of numbers or an array, got '" + got + "'");
      }
      raise(PyExc_TypeError,
            std::string(arg.name) + " must contain only numbers, got '" + got + "'");
    }
    // An object array of numbers only (huge ints, Decimal, ...): converted below.
  }
  if (view.take(array.ptr())) return view;
  nb::object f64 = nb::steal(PyObject_CallMethod(array.ptr(), "astype", "(s)", "float64"));
  if (!f64.is_valid()) raise_pending();
  if (!view.take(f64.ptr())) {
    raise(PyExc_TypeError, std::string(arg.name) + ": '" + type_name(obj) +
                               "' object cannot be read as float64 numbers");
  }
  return view;
}

ArrayView::ArrayView(ArrayView&& other) noexcept
    : view_(other.view_), is_f32_(other.is_f32_), held_(other.held_) {
  other.held_ = false;
}

ArrayView::~ArrayView() {
  if (held_) PyBuffer_Release(&view_);
}

int ArrayView::ndim() const { return view_.ndim; }

std::string ArrayView::shape_text() const {
  std::string text = "(";
  for (int i = 0; i < view_.ndim; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(view_.shape[i]);
  }
  if (view_.ndim == 1) text += ",";
  return text + ")";
}

std::size_t ArrayView::rows() const {
  return view_.ndim == 2 ? static_cast<std::size_t>(view_.shape[0]) : 1;
}

std::size_t ArrayView::cols() const {
  return static_cast<std::size_t>(view_.shape[view_.ndim - 1]);
}

const char* ArrayView::row_start(std::size_t i) const {
  const Py_ssize_t row_stride =
      view_.ndim == 2 ? (view_.strides ? view_.strides[0] : view_.itemsize * view_.shape[1]) : 0;
  return static_cast<const char*>(view_.buf) + static_cast<Py_ssize_t>(i) * row_stride;
}

Py_ssize_t ArrayView::col_stride() const {
  // Strides were requested, but a missing stride list means C order.
  return view_.strides ? view_.strides[view_.ndim - 1] : view_.itemsize;
}

template <typename Out>
std::vector<Out> ArrayView::row(std::size_t i) const {
  const Py_ssize_t stride = col_stride();
  const char* base = row_start(i);
  const std::size_t n = cols();
  std::vector<Out> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    const char* p = base + static_cast<Py_ssize_t>(j) * stride;
    if (is_f32_) {
      float v;
      std::memcpy(&v, p, sizeof v);
      out[j] = static_cast<Out>(v);
    } else {
      double v;
      std::memcpy(&v, p, sizeof v);
      out[j] = static_cast<Out>(v);  // to float: rounds to nearest
    }
  }
  return out;
}

std::span<const float> ArrayView::f32_row_in_place(std::size_t i) const {
  if (!is_f32_ || col_stride() != static_cast<Py_ssize_t>(sizeof(float))) return {};
  const char* base = row_start(i);
  // An unaligned array (np.frombuffer at an odd offset) is copied instead.
  if (reinterpret_cast<std::uintptr_t>(base) % alignof(float) != 0) return {};
  return {reinterpret_cast<const float*>(base), cols()};
}

std::vector<double> ArrayView::row_f64(std::size_t i) const { return row<double>(i); }
std::vector<float> ArrayView::row_f32(std::size_t i) const { return row<float>(i); }

namespace {

ArrayView read_shaped(PyObject* obj, const VectorArg& arg) {
  ArrayView view = ArrayView::read(obj, arg);
  if (view.ndim() != arg.ndim) {
    if (arg.shape_message != nullptr) raise(PyExc_ValueError, arg.shape_message);
    raise(PyExc_TypeError, expected_shape(arg) + ", got shape " + view.shape_text());
  }
  return view;
}

}  // namespace

std::vector<double> extract_vector(PyObject* obj, const char* name, std::uint64_t dimension) {
  return read_shaped(obj, {name, 1, dimension}).row_f64(0);
}

ArrayView extract_matrix(PyObject* obj, const VectorArg& arg) { return read_shaped(obj, arg); }

nb::object new_f32_matrix(std::size_t rows, std::size_t cols, float*& data) {
  PyObject* numpy = numpy_module();
  if (numpy == nullptr) raise(PyExc_ImportError, "NumPy is required to return vectors");
  nb::object array =
      nb::steal(PyObject_CallMethod(numpy, "empty", "((nn)s)", static_cast<Py_ssize_t>(rows),
                                    static_cast<Py_ssize_t>(cols), "float32"));
  if (!array.is_valid()) raise_pending();
  Py_buffer view;
  if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
    raise_pending();
  }
  data = static_cast<float*>(view.buf);
  PyBuffer_Release(&view);
  return array;
}

}  // namespace norvex::python
