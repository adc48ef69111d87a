#include "storage/metadata.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "common/buffered_file.h"
#include "common/bytes.h"
#include "common/coding.h"
#include "common/error.h"
#include "common/file_util.h"
#include "common/mapped_file.h"
#include "common/thread_pool.h"

namespace norvex::storage {
namespace {

constexpr std::uint8_t kMagic[4] = {'M', '2', 'S', '1'};
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kEntryHeaderSize = 8;  // slot + length
constexpr const char* kShortFile = "failed to fill whole buffer";

std::string byte_list(const std::uint8_t* p, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(p[i]);
  }
  return out + "]";
}

// Whether JSON writes `s` as its own bytes between quotes: printable ASCII without a quote or
// a backslash (anything else takes the serializer, which escapes and checks UTF-8).
bool plain_string(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_string(std::string& out, const std::string& s) {
  if (!plain_string(s)) {
    out += dump_compact(Json(s));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// The text dump_compact gives, without building a copy of the value: records are written at
// every insert, and their values are mostly short scalars.
void append_value(std::string& out, const Json& value) {
  char digits[24];
  switch (value.type()) {
    case Json::value_t::number_unsigned:
      out.append(digits, std::to_chars(digits, digits + sizeof(digits),
                                       value.get<std::uint64_t>()).ptr);
      return;
    case Json::value_t::number_integer:
      out.append(digits, std::to_chars(digits, digits + sizeof(digits),
                                       value.get<std::int64_t>()).ptr);
      return;
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:
      out += dump_compact(value);
      return;
  }
}

}  // namespace

std::string VectorMetadata::to_json() const {
  for (const auto& [key, value] : properties) {
    if (json_depth(value) > kMaxPropertyDepth) {
      throw Error("metadata value of `" + key + "` is nested deeper than " +
                  std::to_string(kMaxPropertyDepth) + " levels");
    }
  }
  // Written by hand: "properties" comes first, and the properties are already in key order
  // (the byte order nlohmann objects keep).
  std::string out = "{\"properties\":{";
  for (const auto& [key, value] : properties) {
    if (out.back() != '{') out += ',';
    append_string(out, key);
    out += ':';
    append_value(out, value);
  }
  out += "},\"document\":";
  if (document) {
    append_string(out, *document);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

VectorMetadata VectorMetadata::from_json(std::string_view text) {
  if (std::optional<VectorMetadata> flat = read_flat_metadata(text)) return std::move(*flat);
  return from_json_general(text);
}

namespace {

// A cursor over the text of read_flat_metadata; every reader returns false (a decline) on
// anything outside the flat form, leaving the verdict to the general parser.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool done() const { return p_ == end_; }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string without escapes or control characters, whose bytes are valid UTF-8: its value is
  // its bytes.
  bool string(std::string& out) {
    if (!literal("\"")) return false;
    const char* start = p_;
    bool ascii = true;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '\\') return false;
      ascii = ascii && c < 0x80;
    }
    if (p_ == end_) return false;
    const std::string_view bytes(start, static_cast<std::size_t>(p_ - start));
    if (!ascii && !is_valid_utf8(bytes)) return false;
    ++p_;
    out.assign(bytes);
    return true;
  }

  // A scalar value. Numbers follow the JSON grammar and take the general parser's kinds: an
  // integer is unsigned when it has no sign and fits 64 bits, signed when negative and fits
  // (-0 included), and anything else a double (correctly rounded, as strtod); a double out of
  // range declines.
  bool value(Json& out) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't':
        out = Json(true);
        return literal("true");
      case 'f':
        out = Json(false);
        return literal("false");
      case 'n':
        out = Json(nullptr);
        return literal("null");
      default:
        return number(out);
    }
  }

 private:
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Json& out) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = q != end_ && *q == '-';
    if (negative) ++q;
    if (q == end_ || !digit(*q)) return false;
    if (*q == '0') {
      ++q;
    } else {
      while (q != end_ && digit(*q)) ++q;
    }
    bool integer = true;
    if (q != end_ && *q == '.') {
      integer = false;
      ++q;
      if (q == end_ || !digit(*q)) return false;
      while (q != end_ && digit(*q)) ++q;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
      integer = false;
      ++q;
      if (q != end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || !digit(*q)) return false;
      while (q != end_ && digit(*q)) ++q;
    }
    p_ = q;
    if (integer && negative) {
      std::int64_t v = 0;
      const auto r = std::from_chars(start, q, v);
      if (r.ec == std::errc() && r.ptr == q) {
        out = Json(v);
        return true;
      }
    } else if (integer) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(start, q, v);
      if (r.ec == std::errc() && r.ptr == q) {
        out = Json(v);
        return true;
      }
    }
    double v = 0.0;
    const auto r = std::from_chars(start, q, v);
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(v)) return false;
    out = Json(v);
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<VectorMetadata> read_flat_metadata(std::string_view text) {
  FlatReader r(text);
  VectorMetadata md;
  if (!r.literal("{\"properties\":{")) return std::nullopt;
  if (!r.literal("}")) {
    do {
      std::string key;
      Json value;
      if (!r.string(key) || !r.literal(":") || !r.value(value)) return std::nullopt;
      // A repeated key: the general parser keeps the last value; rare enough to leave to it.
      if (!md.properties.emplace(std::move(key), std::move(value)).second) return std::nullopt;
    } while (r.literal(","));
    if (!r.literal("}")) return std::nullopt;
  }
  if (!r.literal(",\"document\":")) return std::nullopt;
  if (!r.literal("null")) {
    std::string document;
    if (!r.string(document)) return std::nullopt;
    md.document = std::move(document);
  }
  if (!r.literal("}") || !r.done()) return std::nullopt;
  return md;
}

VectorMetadata VectorMetadata::from_json_general(std::string_view text) {
  const Json j =
      parse_json(text, [](const std::vector<std::string>& path) { return path.empty(); });
  if (!j.is_object()) throw Error("invalid metadata JSON: expected an object");
  const Json& props = require_field(j, "properties");
  if (!props.is_object()) throw Error("invalid metadata JSON: `properties` must be an object");
  VectorMetadata md;
  md.properties.reserve(props.size());
  for (auto it = props.begin(); it != props.end(); ++it) md.properties.emplace(it.key(), *it);
  const auto doc = j.find("document");
  if (doc != j.end() && !doc->is_null()) {
    if (!doc->is_string()) {
      throw Error("invalid metadata JSON: `document` must be a string or null");
    }
    md.document = doc->get<std::string>();
  }
  return md;
}

bool operator==(const VectorMetadata& a, const VectorMetadata& b) {
  if (a.document != b.document || a.properties.size() != b.properties.size()) return false;
  for (const auto& [key, value] : a.properties) {
    const auto it = b.properties.find(key);
    if (it == b.properties.end() || !json_equal(value, it->second)) return false;
  }
  return true;
}

std::string temp_path_for(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot <= name_at) return path + ".tmp";
  return path.substr(0, dot) + ".tmp";
}

MetadataStore MetadataStore::open(const std::string& path) {
  const std::string parent = parent_dir(path);
  if (!parent.empty()) create_dirs(parent);
  MetadataStore store(path);
  if (!path_exists(path)) return store;

  // Mapped rather than copied: at a million entries the copy costs a good part of the parse.
  const MappedFile file = MappedFile::map_read_only(path);
  const ByteView data(file.data(), file.size());
  try {
    store.entries_ = decode(path, data);
  } catch (const OsError&) {
    throw;
  } catch (const Error& e) {
    throw Error(naming_file(e.what(), path));
  }
  store.index_ = MetadataIndex::build(store.entries_);
  return store;
}

MetadataStore::Entries MetadataStore::decode(const std::string& path, ByteView data) {
  Entries entries;
  if (data.size() < sizeof(kMagic)) throw Error(kShortFile);
  if (std::memcmp(data.data(), kMagic, sizeof(kMagic)) != 0) {
    throw Error("invalid metadata magic in " + path + ": expected " +
                byte_list(kMagic, sizeof(kMagic)) + ", found " +
                byte_list(data.data(), sizeof(kMagic)));
  }
  if (data.size() < kHeaderSize) throw Error(kShortFile);
  const std::uint64_t count = load_le<std::uint64_t>(data.data() + 4);
  std::size_t pos = kHeaderSize;
  // Every entry takes at least its 8-byte header, which bounds a believable count.
  if (count > (data.size() - pos) / kEntryHeaderSize) throw Error(kShortFile);
  // Find every entry first (cheap), then parse the JSON texts on the worker pool, which is
  // what dominates opening a large database. The outcome, including which error is reported,
  // is the sequential one: the first entry whose JSON fails, else a truncation after the
  // readable entries.
  std::vector<std::pair<std::uint32_t, std::string_view>> found;
  found.reserve(static_cast<std::size_t>(count));
  bool truncated = false;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (data.size() - pos < kEntryHeaderSize) {
      truncated = true;
      break;
    }
    const std::uint32_t slot = load_le<std::uint32_t>(data.data() + pos);
    const std::uint32_t len = load_le<std::uint32_t>(data.data() + pos + 4);
    pos += kEntryHeaderSize;
    if (data.size() - pos < len) {
      truncated = true;
      break;
    }
    found.emplace_back(slot, as_chars(ByteView(data.data() + pos, len)));
    pos += len;
  }
  // Each slot's entry is created empty first and its last record parsed straight into it:
  // no copy of a million parsed records to move into the map afterwards. Records that a later
  // one for the same slot replaces are parsed only for their errors.
  entries.reserve(found.size());
  std::vector<VectorMetadata*> targets(found.size(), nullptr);
  for (std::size_t i = found.size(); i-- > 0;) {
    const auto [it, added] = entries.try_emplace(found[i].first);
    if (added) targets[i] = &it->second;
  }
  constexpr std::size_t kParseGrain = 2048;
  parallel_for(found.size(), kParseGrain, [&](std::size_t i) {
    VectorMetadata parsed = VectorMetadata::from_json(found[i].second);
    if (targets[i] != nullptr) *targets[i] = std::move(parsed);
  });
  if (truncated) throw Error(kShortFile);
  return entries;
}

std::optional<VectorMetadata> MetadataStore::get(std::uint32_t slot) const {
  const auto it = entries_.find(slot);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

MetadataStore::Entries MetadataStore::get_many(std::span<const std::uint32_t> slots) const {
  Entries out;
  out.reserve(slots.size());
  for (const std::uint32_t slot : slots) {
    const auto it = entries_.find(slot);
    if (it != entries_.end()) out.try_emplace(slot, it->second);
  }
  return out;
}

void MetadataStore::put(std::uint32_t slot, VectorMetadata metadata) {
  const auto [it, added] = entries_.try_emplace(slot);
  if (!added) index_.remove(slot, it->second.properties);
  it->second = std::move(metadata);
  index_.add(slot, it->second.properties);
  dirty_ = true;
}

void MetadataStore::put_many(std::vector<std::pair<std::uint32_t, VectorMetadata>> pairs) {
  for (auto& [slot, metadata] : pairs) put(slot, std::move(metadata));
}

bool MetadataStore::remove(std::uint32_t slot) {
  const auto it = entries_.find(slot);
  if (it == entries_.end()) return false;
  index_.remove(slot, it->second.properties);
  entries_.erase(it);
  dirty_ = true;
  return true;
}

void MetadataStore::rekey(const std::unordered_map<std::uint32_t, std::uint32_t>& old_to_new) {
  Entries moved;
  moved.reserve(std::min(entries_.size(), old_to_new.size()));
  std::unordered_set<std::uint32_t> targets;
  targets.reserve(old_to_new.size());
  for (const auto& [from, to] : old_to_new) {
    NVX_CHECK(targets.insert(to).second,
              "metadata rekey maps two slots onto slot " + std::to_string(to));
  }
  // The index follows through a dense map of the old slots (a hash map when the slots are
  // too sparse for one).
  std::uint64_t bound = 0;
  for (const auto& entry : entries_) bound = std::max<std::uint64_t>(bound, entry.first + 1ull);
  const bool dense = bound <= 4 * entries_.size() + 1024;
  std::vector<std::uint32_t> new_of_old(dense ? bound : 0, SlotSet::kDropped);
  bool changed = false;
  for (auto& [slot, metadata] : entries_) {
    const auto it = old_to_new.find(slot);
    if (it == old_to_new.end()) {
      changed = true;
      continue;
    }
    changed = changed || it->second != slot;
    if (dense) new_of_old[slot] = it->second;
    moved.emplace(it->second, std::move(metadata));
  }
  entries_ = std::move(moved);
  if (dense) {
    index_.remap([&](std::uint32_t s) { return new_of_old[s]; });
  } else {
    index_.remap([&](std::uint32_t s) {
      const auto it = old_to_new.find(s);
      return it == old_to_new.end() ? SlotSet::kDropped : it->second;
    });
  }
  dirty_ = dirty_ || changed;
}

void MetadataStore::write_to(const std::string& target) const {
  BufferedFile out = BufferedFile::open(target, O_WRONLY | O_CREAT | O_TRUNC);
  Bytes header(kMagic, kMagic + sizeof(kMagic));
  append_le<std::uint64_t>(header, entries_.size());
  out.write(header);
  for (const auto& [slot, metadata] : entries_) {
    const std::string json = metadata.to_json();
    if (json.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw Error("metadata of slot " + std::to_string(slot) + " is too large to store");
    }
    std::uint8_t entry_header[kEntryHeaderSize];
    store_le<std::uint32_t>(entry_header, slot);
    store_le<std::uint32_t>(entry_header + 4, static_cast<std::uint32_t>(json.size()));
    out.write(ByteView(entry_header, kEntryHeaderSize));
    out.write(as_bytes(json));
  }
  out.flush();
  out.sync();
  out.close();
}

void MetadataStore::flush() {
  if (!dirty_) return;
  const std::string tmp = temp_path_for(path_);
  try {
    write_to(tmp);
    rename_file(tmp, path_);
    sync_dir(parent_dir(path_));
  } catch (const Error&) {
    try {
      remove_file(tmp);
    } catch (const Error&) {
      // The next flush overwrites a leftover temporary file.
    }
    throw;
  }
  dirty_ = false;
}

void MetadataStore::reindex(MetadataIndexLimits limits) {
  index_ = MetadataIndex::build(entries_, limits);
}

void MetadataStore::clear() {
  if (entries_.empty()) return;
  entries_.clear();
  index_.clear();
  dirty_ = true;
}

}  // namespace norvex::storage
