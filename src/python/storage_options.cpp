#include "python/storage_options.h"

#include <utility>
#include <vector>

#include "python/args.h"
#include "python/convert.h"
#include "storage/remote_store.h"
#include "storage/s3_protocol.h"

namespace norvex::python {
namespace {

// The environment variables that stand in for an absent option, first match wins.
const std::vector<std::pair<std::string, std::vector<const char*>>>& environment_fallbacks() {
  // A function-local static, built on first use. Within each entry, the variables are tried in
  // order, so AWS_REGION wins over AWS_DEFAULT_REGION, and AWS_ENDPOINT_URL_S3 over
  // AWS_ENDPOINT_URL.
  static const std::vector<std::pair<std::string, std::vector<const char*>>> table = {
      {"aws_access_key_id", {"AWS_ACCESS_KEY_ID"}},
      {"aws_secret_access_key", {"AWS_SECRET_ACCESS_KEY"}},
      {"aws_session_token", {"AWS_SESSION_TOKEN"}},
      {"aws_region", {"AWS_REGION", "AWS_DEFAULT_REGION"}},
      {"aws_endpoint", {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}},
  };
  return table;
}

// os.environ[name], or nothing when unset or empty.
std::optional<std::string> environment(const char* name) {
  nb::object os = nb::steal(PyImport_ImportModule("os"));
  if (!os.is_valid()) raise_pending();
  nb::object environ = nb::steal(PyObject_GetAttrString(os.ptr(), "environ"));
  if (!environ.is_valid()) raise_pending();
  nb::object value = nb::steal(PyObject_CallMethod(environ.ptr(), "get", "s", name));
  if (!value.is_valid()) raise_pending();
  // A variable that is unset or not a str counts as absent.
  if (value.is_none() || !PyUnicode_Check(value.ptr())) return std::nullopt;
  std::string text = to_utf8(value.ptr());
  // An empty value also counts as unset, so AWS_REGION="" lets AWS_DEFAULT_REGION apply.
  if (text.empty()) return std::nullopt;
  return text;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

StorageChoice resolve_storage(PyObject* uri_arg, PyObject* options_arg, const std::string& dir) {
  const std::optional<std::string> uri = arg_opt_str(uri_arg, "storage_uri");
  std::map<std::string, std::string> given;
  if (options_arg != nullptr && options_arg != Py_None) {
    if (!PyDict_Check(options_arg)) {
      raise(PyExc_TypeError, "argument 'storage_options': expected a dict of str to str, got " +
                                 std::string(Py_TYPE(options_arg)->tp_name));
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(options_arg, &pos, &key, &value)) {
      // Keys are checked before values, so a non-str key raises even when its value is None.
      if (!PyUnicode_Check(key)) {
        raise(PyExc_TypeError, "argument 'storage_options': keys must be str, got " +
                                   std::string(Py_TYPE(key)->tp_name));
      }
      const std::string k = to_utf8(key);
      // A None value counts as absent, so the environment may still supply that option later.
      if (value == Py_None) continue;
      if (!PyUnicode_Check(value)) {
        raise(PyExc_TypeError, "argument 'storage_options': the value of '" + k +
                                   "' must be a str, got " + Py_TYPE(value)->tp_name);
      }
      given[k] = to_utf8(value);
    }
  }

  StorageChoice choice;
  choice.backend_uri = dir;
  const bool s3 = uri && starts_with(*uri, "s3://");
  if (options_arg != nullptr && options_arg != Py_None && !s3) {
    raise(PyExc_ValueError, "storage_options apply to an s3:// storage_uri only (storage_uri is " +
                                (uri ? "'" + *uri + "'" : std::string("None")) + ")");
  }
  // Without a storage_uri, the backend is the database directory itself.
  if (!uri) return choice;
  if (!s3) {
    if (uri->empty()) raise(PyExc_ValueError, "storage_uri must not be empty");
    choice.backend_uri = *uri;  // a local mirror, or gs:// / az:// (refused by the engine)
    return choice;
  }
  const std::vector<std::string>& known = storage::s3_option_keys();
  for (const auto& [k, v] : given) {
    bool ok = false;
    for (const std::string& name : known) ok = ok || name == k;
    if (!ok) {
      std::string list;
      // The message lists every known key, joined with ", ".
      for (const std::string& name : known) list += (list.empty() ? "" : ", ") + name;
      raise(PyExc_ValueError, "unknown storage option '" + k + "'; the s3:// options are " + list);
    }
  }
  choice.remote_uri = *uri;
  choice.remote_options = given;
  // A session token belongs to the key it was issued with: an explicit key takes none from the
  // environment.
  const bool explicit_key = given.count("aws_access_key_id") != 0;
  for (const auto& [option, variables] : environment_fallbacks()) {
    // Options given by the caller always win over the environment.
    if (choice.remote_options.count(option) != 0) continue;
    if (option == "aws_session_token" && explicit_key) continue;
    for (const char* variable : variables) {
      if (std::optional<std::string> value = environment(variable)) {
        choice.remote_options[option] = std::move(*value);
        break;
      }
    }
  }
  return choice;
}

std::optional<storage::Manifest> remote_manifest(const StorageChoice& choice) {
  if (choice.remote_uri.empty()) return std::nullopt;
  auto store = storage::RemoteStore::open(choice.remote_uri, choice.remote_options);
  const std::optional<Bytes> bytes = store->read_latest("manifest.json");
  // A store holding no manifest yet gives nothing rather than an error.
  if (!bytes) return std::nullopt;
  return storage::Manifest::decode(as_chars(*bytes));
}

}  // namespace norvex::python
