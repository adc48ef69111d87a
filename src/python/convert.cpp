#include "python/convert.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "storage/engine/filter.h"

namespace norvex::python {
namespace {

using storage::engine::GetResult;

// A strong reference that is released on scope exit.
nb::object own(PyObject* obj) {
  if (obj == nullptr) raise_pending();
  return nb::steal(obj);
}

bool has_index(PyObject* obj) {
  PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
  return nm != nullptr && nm->nb_index != nullptr;
}

Json convert(PyObject* obj, std::size_t depth_left);

// A value that metadata cannot hold, on its way up to the key that holds it: `path` grows
// ("[2]", ".b[2]") as the conversion unwinds, and the top level raises the Python error.
struct Unstorable {
  PyObject* type;    // the Python exception type to raise
  std::string what;  // "has type 'tuple'", ...
  std::string path;
};

// In a filter the value is a fault of the filter, raised as the filter check's ValueError.
[[noreturn]] void raise_unstorable(const Unstorable& u, const std::string& path, bool in_filter) {
  const std::string text =
      "value at '" + path + "' " + u.what + ": use None, bool, int, float, str, list or dict";
  if (in_filter) raise(PyExc_ValueError, "invalid filter: " + text);
  raise(u.type, text);
}

Json convert_list(PyObject* list, std::size_t depth_left) {
  Json array = Json::array();
  // The size is read again each time: conversion hooks may shrink the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    nb::object item = nb::borrow(PyList_GET_ITEM(list, i));
    try {
      array.push_back(convert(item.ptr(), depth_left));
    } catch (Unstorable& u) {
      u.path = "[" + std::to_string(i) + "]" + u.path;
      throw;
    }
  }
  return array;
}

// Calls fn(key as UTF-8, value) for every item of `dict`. Both are held during the call: a
// value's conversion hooks could remove them from the dict, and a dict that changes size
// raises as Python's own iteration does.
template <typename Fn>
void for_each_item(PyObject* dict, Fn&& fn) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    nb::object k = nb::borrow(key);
    nb::object v = nb::borrow(value);
    fn(to_utf8(k.ptr()), v.ptr());
    if (PyDict_Size(dict) != size) {
      raise(PyExc_RuntimeError, "dictionary changed size during iteration");
    }
  }
}

Json convert_dict(PyObject* dict, std::size_t depth_left) {
  Json object = Json::object();
  for_each_item(dict, [&](std::string name, PyObject* value) {
    try {
      object[name] = convert(value, depth_left);
    } catch (Unstorable& u) {
      u.path = "." + name + u.path;
      throw;
    }
  });
  return object;
}

Json convert(PyObject* obj, std::size_t depth_left) {
  if (obj == Py_None) return nullptr;
  if (PyBool_Check(obj) || is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) raise_pending();
    return truth != 0;
  }
  if (has_index(obj)) {
    if (PyObject* index = PyNumber_Index(obj)) {
      nb::object held = nb::steal(index);
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
      if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
        if (v < 0) return static_cast<std::int64_t>(v);
        return static_cast<std::uint64_t>(v);
      }
    }
    PyErr_Clear();
  }
  if (has_float(obj)) {
    const double v = PyFloat_AsDouble(obj);
    if (!(v == -1.0 && PyErr_Occurred())) {
      if (!std::isfinite(v)) return nullptr;
      return v;
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(obj, &len)) {
      return std::string(s, static_cast<std::size_t>(len));
    }
    PyErr_Clear();
    // Storing null would lose the text without a word.
    throw Unstorable{PyExc_ValueError,
                     "is a str that cannot be encoded as UTF-8 (a lone surrogate)", ""};
  }
  const bool is_list = PyList_Check(obj);
  if (is_list || PyDict_Check(obj)) {
    if (depth_left == 0) {
      raise(PyExc_ValueError, "metadata value nested deeper than " +
                                  std::to_string(kMaxValueDepth) +
                                  " levels (or containing itself)");
    }
    // A cycle is caught by the depth bound above; the interpreter's own recursion check
    // keeps the C stack safe when the conversion is reached through Python hooks.
    if (Py_EnterRecursiveCall(" while converting metadata") != 0) raise_pending();
    struct Leave {
      ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    return is_list ? convert_list(obj, depth_left - 1) : convert_dict(obj, depth_left - 1);
  }
  // A tuple, set, bytes, date or other object: storing null would drop it without a word.
  throw Unstorable{
      PyExc_TypeError,
      std::string("has type '") + Py_TYPE(obj)->tp_name + "', which is not a metadata value", ""};
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void raise_pending() { throw nb::python_error(); }

bool has_float(PyObject* obj) {
  PyNumberMethods* nm = Py_TYPE(obj)->tp_as_number;
  return PyFloat_Check(obj) || (nm != nullptr && (nm->nb_float != nullptr || nm->nb_index));
}

bool is_numpy_bool(PyObject* obj) {
  // numpy.bool_ is final, so the exact type name identifies it; no numpy import needed.
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

std::string cannot_convert(PyObject* obj, std::string_view target) {
  std::string text = "'";
  text += Py_TYPE(obj)->tp_name;
  text += "' object cannot be converted to '";
  text += target;
  text += "'";
  return text;
}

std::string to_utf8(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise(PyExc_TypeError, cannot_convert(obj, "PyString"));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) raise_pending();
  return std::string(s, static_cast<std::size_t>(len));
}

nb::object json_to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return nb::none();
    case Json::value_t::boolean:
      return nb::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_unsigned:
      return own(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Json::value_t::number_integer:
      return own(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Json::value_t::number_float:
      return own(PyFloat_FromDouble(value.get<double>()));
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return own(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
    }
    case Json::value_t::array: {
      nb::object list = own(PyList_New(static_cast<Py_ssize_t>(value.size())));
      Py_ssize_t i = 0;
      for (const Json& element : value) {
        PyList_SET_ITEM(list.ptr(), i++, json_to_py(element).release().ptr());
      }
      return list;
    }
    case Json::value_t::object: {
      nb::object dict = own(PyDict_New());
      for (const auto& [key, element] : value.items()) {
        nb::object k =
            own(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
        nb::object v = json_to_py(element);
        if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) raise_pending();
      }
      return dict;
    }
    default:
      return nb::none();  // binary and discarded values never occur in metadata
  }
}

namespace {

PropertyMap dict_to_map(PyObject* d, bool is_filter) {
  if (d == nullptr || d == Py_None) return {};
  if (!PyDict_Check(d)) raise(PyExc_TypeError, cannot_convert(d, "PyDict"));
  std::vector<PropertyMap::value_type> items;
  items.reserve(static_cast<std::size_t>(PyDict_Size(d)));
  for_each_item(d, [&](std::string name, PyObject* value) {
    try {
      Json converted = convert(value, kMaxValueDepth);
      items.emplace_back(std::move(name), std::move(converted));
    } catch (const Unstorable& u) {
      raise_unstorable(u, name + u.path, is_filter);
    }
  });
  return PropertyMap::from_items(std::move(items));
}

}  // namespace

PropertyMap parse_pydict(PyObject* d) { return dict_to_map(d, false); }

PropertyMap parse_filter(PyObject* d) {
  PropertyMap filter = dict_to_map(d, true);
  if (auto problem = storage::engine::filter::filter_problem(filter)) {
    raise(PyExc_ValueError, *problem);
  }
  return filter;
}

namespace {

// The per-row argument `name` of insert_batch as a list or tuple of n items (a new reference
// from PySequence_Fast), or an invalid object when it is absent. A str, bytes or a
// non-sequence raises TypeError: its rows would otherwise be dropped without a word.
nb::object batch_rows(PyObject* rows, const char* name, std::size_t n) {
  if (rows == nullptr || rows == Py_None) return {};
  if (PyUnicode_Check(rows) || PyBytes_Check(rows) || PyByteArray_Check(rows) ||
      !PySequence_Check(rows)) {
    raise(PyExc_TypeError, std::string(name) + " must be a list with one entry per row, got '" +
                               Py_TYPE(rows)->tp_name + "'");
  }
  nb::object fast = own(PySequence_Fast(rows, name));
  if (const auto len = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())); len != n) {
    raise(PyExc_ValueError, std::string(name) + " length " + std::to_string(len) +
                                " does not match ids/vectors length " + std::to_string(n));
  }
  return fast;
}

// Item i of a list or tuple from batch_rows, held.
nb::object row_item(const nb::object& fast, std::size_t i) {
  PyObject* item = PySequence_Fast_GET_SIZE(fast.ptr()) > static_cast<Py_ssize_t>(i)
                       ? PySequence_Fast_GET_ITEM(fast.ptr(), static_cast<Py_ssize_t>(i))
                       : nullptr;
  if (item == nullptr) raise(PyExc_RuntimeError, "list changed size during iteration");
  return nb::borrow(item);
}

}  // namespace

std::vector<PropertyMap> parse_metadata_rows(PyObject* metadatas, std::size_t n) {
  const nb::object fast = batch_rows(metadatas, "metadatas", n);
  if (!fast.is_valid()) return std::vector<PropertyMap>(n);
  std::vector<PropertyMap> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    nb::object row = row_item(fast, i);
    if (!PyDict_Check(row.ptr())) raise(PyExc_TypeError, cannot_convert(row.ptr(), "PyDict"));
    rows.push_back(parse_pydict(row.ptr()));
  }
  return rows;
}

std::vector<std::optional<std::string>> parse_document_rows(PyObject* documents, std::size_t n) {
  const nb::object fast = batch_rows(documents, "documents", n);
  if (!fast.is_valid()) return std::vector<std::optional<std::string>>(n);
  std::vector<std::optional<std::string>> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    nb::object item = row_item(fast, i);
    if (item.ptr() == Py_None) {
      rows.emplace_back();
    } else {
      rows.emplace_back(to_utf8(item.ptr()));
    }
  }
  return rows;
}

nb::object properties_to_py(const PropertyMap& properties) {
  nb::object dict = own(PyDict_New());
  for (const auto& [key, value] : properties) {
    nb::object k =
        own(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), nullptr));
    nb::object v = json_to_py(value);
    if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) raise_pending();
  }
  return dict;
}

nb::object get_result_to_py(const GetResult& r) {
  nb::object dict = own(PyDict_New());
  auto set = [&](const char* key, const nb::object& value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) raise_pending();
  };
  set("id", own(PyUnicode_DecodeUTF8(r.id.data(), static_cast<Py_ssize_t>(r.id.size()), nullptr)));
  set("metadata", properties_to_py(r.metadata.properties));
  if (r.metadata.document) {
    const std::string& doc = *r.metadata.document;
    set("document",
        own(PyUnicode_DecodeUTF8(doc.data(), static_cast<Py_ssize_t>(doc.size()), nullptr)));
  }
  return dict;
}

// ---------------------------------------------------------------------------------------------
// Arrays

}  // namespace norvex::python
