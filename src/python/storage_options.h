// The storage_uri and storage_options of Database.open: where the durable copy of a database
// lives, and the credentials to reach it. Absent s3:// options are taken from the standard AWS
// environment variables here, in the binding; the engine reads no environment.
#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>

#include "storage/manifest.h"

namespace norvex::python {

struct StorageChoice {
  // The engine's storage backend (OpenOptions::uri): the directory itself, or a local path or
  // file:// URI given as storage_uri (a directory that mirrors the durable files).
  std::string backend_uri;
  // An s3:// URI (OpenOptions::remote_uri) and its options; empty without one.
  std::string remote_uri;
  std::map<std::string, std::string> remote_options;
};

// Converts the two arguments (nullptr or None: absent). TypeError for a storage_uri that is not
// a str or options that are not a dict of str to str (None values count as absent); ValueError
// for options without an s3:// storage_uri or an unknown option key.
StorageChoice resolve_storage(PyObject* uri_arg, PyObject* options_arg, const std::string& dir);

// The manifest of the newest generation in the object store, or nothing when it holds none.
// Engine errors (unreachable, refused) throw Error.
std::optional<storage::Manifest> remote_manifest(const StorageChoice& choice);

}  // namespace norvex::python
