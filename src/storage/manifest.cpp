/*
 * Reads and writes manifest.json and graph_ids.json. Decoding parses the text, then reads each
 * field through typed helpers that throw Error naming the field and the value found; an absent
 * optional key leaves the Manifest default in place. Encoding builds an ordered JSON object, so
 * keys come out in insertion order. The save helpers write the local file atomically first and
 * only then hand the same bytes to the backend's mirror. load adds the file path to decode errors.
 */
#include "storage/manifest.h"

#include <limits>

#include "common/bytes.h"
#include "common/error.h"
#include "common/file_util.h"
#include "storage/backend.h"

namespace norvex::storage {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kManifestName = "manifest.json";
constexpr const char* kIndexIdsName = "graph_ids.json";

// Renders a value for error text: a string is quoted, a number is shown as dumped with its kind,
// and anything else by its type name. For example, 3.5 gives "floating point `3.5`" and [] gives
// "array".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string \"" + v.get_ref<const std::string&>() + "\"";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    default:
      return v.type_name();
  }
}

[[noreturn]] void invalid_type(const char* key, const Json& v, const char* expected) {
  throw Error(std::string("invalid type for field `") + key + "`: " + describe(v) + ", expected " +
              expected);
}

// Only an unsigned number passes, and the JSON parser stores every non-negative integer that way.
// A negative integer such as -1 gets "invalid value … expected u64"; a float or a non-number gets
// "invalid type".
std::uint64_t as_u64(const Json& v, const char* key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    throw Error(std::string("invalid value for field `") + key + "`: integer `" + v.dump() +
                "`, expected u64");
  }
  // invalid_type is [[noreturn]], so the function needs no return after it.
  invalid_type(key, v, "u64");
}

double as_f64(const Json& v, const char* key) {
  // Any number passes, integers included, so `1` decodes as 1.0.
  if (!v.is_number()) invalid_type(key, v, "f64");
  return v.get<double>();
}

bool as_bool(const Json& v, const char* key) {
  if (!v.is_boolean()) invalid_type(key, v, "a boolean");
  return v.get<bool>();
}

const std::string& as_string(const Json& v, const char* key) {
  if (!v.is_string()) invalid_type(key, v, "a string");
  return v.get_ref<const std::string&>();
}

const Json* find(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A stored enum value: its key, or the error naming the keys it may have.
template <typename T>
T as_enum(const Json& v, const char* key, std::optional<T> (*from_key)(std::string_view),
          const char* expected) {
  // from_key yields nullopt for a string it does not know, which turns into the "unknown variant"
  // error listing the accepted keys.
  const std::optional<T> value = from_key(as_string(v, key));
  if (!value) {
    throw Error("unknown variant `" + v.get<std::string>() + "`, expected one of " + expected);
  }
  return *value;
}

IndexState decode_index_state(const Json& v) {
  if (!v.is_object()) invalid_type("index_state", v, "an index state object or null");
  IndexState s;
  // Fields read through require_field are mandatory. ef_construction and keep_on_write keep
  // IndexState's defaults when absent, but an explicit null for either is a type error.
  s.max_degree = as_u64(require_field(v, "max_degree"), "max_degree");
  if (const Json* ef = find(v, "ef_construction"))
    s.ef_construction = as_u64(*ef, "ef_construction");
  s.search_list_size = as_u64(require_field(v, "search_list_size"), "search_list_size");
  s.alpha = as_f64(require_field(v, "alpha"), "alpha");
  s.indexed_nodes = as_u64(require_field(v, "indexed_nodes"), "indexed_nodes");
  if (const Json* keep = find(v, "keep_on_write"))
    s.keep_on_write = as_bool(*keep, "keep_on_write");
  return s;
}

// The manifest object and its index_state are records: a key given twice is refused there.
bool strict_object(const std::vector<std::string>& path) {
  // `path` is the key path of the object being parsed, and an empty path is the top level. Only
  // the top level and its index_state member answer true. quantizer's contents and anything nested
  // deeper answer false.
  return path.empty() || (path.size() == 1 && path[0] == "index_state");
}

std::string dump_pretty(const OrderedJson& value) {
  try {
    // dump throws on a string that is not valid UTF-8, for example a bad storage_uri; that
    // exception becomes an Error here.
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    throw Error(std::string("failed to encode JSON: ") + e.what());
  }
}

void write_and_mirror(const std::string& local_dir, const char* name, std::string_view text,
                      StorageBackend& backend) {
  const std::string path = join_path(local_dir, name);
  // The local write comes first: if it throws, the backend is never called.
  write_file_atomic(path, as_bytes(text));
  backend.mirror(name, path, as_bytes(text));
}

}  // namespace

Manifest Manifest::decode(std::string_view text) {
  const Json j = parse_json(text, strict_object);
  // A top-level value that is not an object, such as "[]", is refused before any field is read.
  if (!j.is_object()) throw Error("invalid type: " + describe(j) + ", expected a manifest object");
  Manifest m;
  const std::uint64_t version = as_u64(require_field(j, "version"), "version");
  // version is read as u64 and then range-checked, so 4294967296 fails with "expected u32" rather
  // than wrapping.
  if (version > std::numeric_limits<std::uint32_t>::max()) {
    throw Error("invalid value for field `version`: integer `" + std::to_string(version) +
                "`, expected u32");
  }
  m.version = static_cast<std::uint32_t>(version);
  m.d = as_u64(require_field(j, "d"), "d");
  m.b = as_u64(require_field(j, "b"), "b");
  m.seed = as_u64(require_field(j, "seed"), "seed");
  m.vector_count = as_u64(require_field(j, "vector_count"), "vector_count");
  m.storage_uri = as_string(require_field(j, "storage_uri"), "storage_uri");
  // A null quantizer counts as absent. Any other non-object is refused, and an object is copied
  // unchanged.
  if (const Json* q = find(j, "quantizer"); q != nullptr && !q->is_null()) {
    if (!q->is_object()) invalid_type("quantizer", *q, "a quantizer object");
    m.quantizer = *q;
  }
  // Unlike index_state and quantizer, an explicit null here is a type error, because as_enum
  // requires a string.
  if (const Json* v = find(j, "metric")) {
    m.metric = as_enum(*v, "metric", metric_from_key, "`ip`, `cosine`, `l2`");
  }
  if (const Json* v = find(j, "index_state"); v != nullptr && !v->is_null()) {
    m.index_state = decode_index_state(*v);
  }
  if (const Json* v = find(j, "fast_mode")) m.fast_mode = as_bool(*v, "fast_mode");
  if (const Json* v = find(j, "rerank_enabled")) m.rerank_enabled = as_bool(*v, "rerank_enabled");
  if (const Json* v = find(j, "rerank_precision")) {
    m.rerank_precision =
        as_enum(*v, "rerank_precision", precision_from_key, "`disabled`, `f32`, `f16`");
  }
  if (const Json* v = find(j, "normalize")) m.normalize = as_bool(*v, "normalize");
  return m;
}

Manifest Manifest::load(const std::string& path) {
  const Bytes data = read_file(path);
  try {
    // Only decode errors are rewrapped with the path; an error from read_file above escapes
    // unchanged.
    return decode(as_chars(data));
  } catch (const Error& e) {
    throw Error(naming_file(e.what(), path));
  }
}

std::string Manifest::encode() const {
  OrderedJson j = OrderedJson::object();
  j["version"] = version;
  j["d"] = d;
  j["b"] = b;
  j["seed"] = seed;
  j["vector_count"] = vector_count;
  j["storage_uri"] = storage_uri;
  j["metric"] = metric_key(metric);
  if (index_state) {
    OrderedJson s = OrderedJson::object();
    s["max_degree"] = index_state->max_degree;
    s["ef_construction"] = index_state->ef_construction;
    s["search_list_size"] = index_state->search_list_size;
    s["alpha"] = index_state->alpha;
    s["indexed_nodes"] = index_state->indexed_nodes;
    if (index_state->keep_on_write) s["keep_on_write"] = true;
    j["index_state"] = std::move(s);
  } else {
    // index_state is always written, as null when absent, so the key is never missing from an
    // encoded file.
    j["index_state"] = nullptr;
  }
  j["fast_mode"] = fast_mode;
  j["rerank_enabled"] = rerank_enabled;
  j["rerank_precision"] = precision_key(rerank_precision);
  j["normalize"] = normalize;
  return dump_pretty(j);
}

// Unlike persist_manifest, this writes only `path` and mirrors nothing.
void Manifest::save(const std::string& path) const { write_file_atomic(path, as_bytes(encode())); }

void persist_manifest(const Manifest& manifest, const std::string& local_dir,
                      StorageBackend& backend) {
  write_and_mirror(local_dir, kManifestName, manifest.encode(), backend);
}

std::vector<std::uint32_t> load_index_ids(const std::string& local_dir) {
  const std::string path = join_path(local_dir, kIndexIdsName);
  // A missing file decodes the same as "[]".
  if (!path_exists(path)) return {};
  const Bytes data = read_file(path);
  return decode_index_ids(as_chars(data));
}

std::vector<std::uint32_t> decode_index_ids(std::string_view text) {
  // No duplicate check applies here, since the text is an array.
  const Json j = parse_json(text);
  if (!j.is_array()) throw Error("invalid type: " + describe(j) + ", expected a sequence");
  std::vector<std::uint32_t> ids;
  ids.reserve(j.size());
  for (const Json& v : j) {
    // is_number_integer holds for signed and unsigned integers alike, so only floats and
    // non-numbers fail here.
    if (!v.is_number_integer()) {
      throw Error("invalid type: " + describe(v) + ", expected u32");
    }
    // A negative integer is stored signed and fails the unsigned test. A value above 0xFFFFFFFF
    // fails the bound, while kRetiredNode itself passes.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFFFFFFull) {
      throw Error("invalid value: integer `" + v.dump() + "`, expected u32");
    }
    ids.push_back(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
  }
  return ids;
}

// For example, {3, 7} gives "[\n  3,\n  7\n]", with no trailing newline.
std::string serialize_index_ids(const std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return "[]";
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += std::to_string(ids[i]);
  }
  out += "\n]";
  return out;
}

void save_index_ids(const std::vector<std::uint32_t>& ids, const std::string& local_dir,
                    StorageBackend& backend) {
  write_and_mirror(local_dir, kIndexIdsName, serialize_index_ids(ids), backend);
}

}  // namespace norvex::storage
