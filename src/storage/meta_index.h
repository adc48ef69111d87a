// MetadataIndex: in-memory indexes over the property values of the metadata store, so that a
// filter resolves to its slots without reading every record. Derived data only: nothing of it
// is stored; it is built from the entries at open and kept in step by every change to them.
//
// For each path (a top-level key, or keys joined by dots down nested objects), the index
// keeps the slots where the path resolves (`present`) and the scalar values found there:
// null, true, false, numbers (by form and value, ordered by their double value, so ranges are
// walks of an ordered map) and strings (ordered byte-wise). Values it does not index are kept
// as slot sets to evaluate: arrays, objects and NaN (`other`), strings longer than
// max_string_bytes (`long_strings`). Keys containing a dot are skipped: no filter path can
// reach them.
//
// Bounds, so that the memory stays proportional to the scalar values and small per field:
// paths deeper than max_depth are not indexed (their objects count as `other` at the last
// indexed level); a path holding more than max_distinct distinct values is dropped (marked
// dead: it answers nothing any more); after max_paths paths no new path is registered, and
// every path the index has not seen becomes unanswerable. Documents are not indexed.
//
// No locks: const methods may run concurrently; the rest need exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"

namespace norvex::storage {

// A dense set of slots for query work: bit s of the words is slot s.
class SlotBitmap {
 public:
  SlotBitmap() = default;
  // An empty set able to hold slots below `bound`.
  explicit SlotBitmap(std::size_t bound) : words_((bound + 63) / 64, 0), bound_(bound) {}

  std::size_t bound() const { return bound_; }
  void set(std::uint32_t s) { words_[s >> 6] |= std::uint64_t{1} << (s & 63); }
  void reset(std::uint32_t s) { words_[s >> 6] &= ~(std::uint64_t{1} << (s & 63)); }
  bool test(std::uint32_t s) const { return s < bound_ && (words_[s >> 6] >> (s & 63) & 1u) != 0; }
  std::size_t count() const;
  void intersect(const SlotBitmap& other);
  void unite(const SlotBitmap& other);
  void subtract(const SlotBitmap& other);
  std::vector<std::uint64_t>& words() { return words_; }
  const std::vector<std::uint64_t>& words() const { return words_; }
  // Calls f(slot) for every member, ascending.
  template <typename F>
  void for_each(F&& f) const {
    for (std::size_t w = 0; w < words_.size(); ++w) {
      for (std::uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        f(static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
      }
    }
  }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t bound_ = 0;
};

// A posting: a set of slots kept as a sorted array while small, as a bitmap once the array
// would be larger than the bitmap.
class SlotSet {
 public:
  bool insert(std::uint32_t s);  // false when already present
  bool erase(std::uint32_t s);   // false when absent
  bool contains(std::uint32_t s) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Adds the members below out.bound() to `out`.
  void add_to(SlotBitmap& out) const;
  // Appends `later`, all of whose members are above this set's.
  void append(const SlotSet& later);
  // Renumbers: new_of(s) is s's new slot, or kDropped.
  void remap(const std::function<std::uint32_t(std::uint32_t)>& new_of);
  std::size_t memory_bytes() const;
  template <typename F>
  void for_each(F&& f) const {
    if (!dense_) {
      for (const std::uint32_t s : sorted_) f(s);
      return;
    }
    for (std::size_t w = 0; w < bits_.size(); ++w) {
      for (std::uint64_t b = bits_[w]; b != 0; b &= b - 1) {
        f(static_cast<std::uint32_t>(w * 64 + static_cast<unsigned>(__builtin_ctzll(b))));
      }
    }
  }

  static constexpr std::uint32_t kDropped = 0xFFFFFFFFu;

 private:
  void to_dense();
  void to_sparse();
  void rebalance();

  std::vector<std::uint32_t> sorted_;  // sparse form
  std::vector<std::uint64_t> bits_;    // dense form
  std::size_t count_ = 0;
  bool dense_ = false;
};

// A number's identity under the filter's equality (form and value) and its place in the
// ordering (its value as a double). NaN never enters: it equals and orders nothing.
struct NumberKey {
  double order = 0.0;  // the value as a double
  std::uint8_t form = 0;
  std::uint64_t bits = 0;  // u64 value, i64 value, or the double's bits

  static NumberKey of(const Json& number);  // number must be a number, not NaN
  friend bool operator<(const NumberKey& a, const NumberKey& b) {
    if (a.order != b.order) return a.order < b.order;
    if (a.form != b.form) return a.form < b.form;
    return a.bits < b.bits;
  }
};

// The index of one path.
struct PathIndex {
  bool dead = false;  // too many distinct values: answers nothing
  SlotSet present;
  SlotSet nulls;
  SlotSet trues;
  SlotSet falses;
  std::map<NumberKey, SlotSet> numbers;
  std::map<std::string, SlotSet, std::less<>> strings;
  SlotSet long_strings;
  SlotSet other;  // arrays, objects, NaN

  std::size_t distinct() const { return numbers.size() + strings.size(); }
  std::size_t memory_bytes() const;
};

struct MetadataIndexLimits {
  std::size_t max_paths = 256;
  std::size_t max_depth = 4;  // segments of a path
  std::size_t max_distinct = std::size_t{1} << 16;
  std::size_t max_string_bytes = 128;
};

class MetadataIndex {
 public:
  explicit MetadataIndex(MetadataIndexLimits limits = {}) : limits_(limits) {}

  // Builds the index of the given entries (slot -> properties) on the worker pool.
  template <typename Entries>
  static MetadataIndex build(const Entries& entries, MetadataIndexLimits limits = {});

  // Indexes the slot's properties; the slot must not be indexed already (remove it first).
  void add(std::uint32_t slot, const PropertyMap& properties);
  // Forgets what add(slot, properties) recorded; `properties` must be what was added.
  void remove(std::uint32_t slot, const PropertyMap& properties);
  // Renumbers every slot (see SlotSet::remap).
  void remap(const std::function<std::uint32_t(std::uint32_t)>& new_of);
  void clear();

  // Every slot with an entry.
  const SlotSet& entries() const { return entries_; }
  // One more than the largest slot ever added (a bound for bitmaps).
  std::size_t slot_bound() const { return slot_bound_; }
  // Whether the index knows every slot's value at `path`. When it does, path_index returns
  // its index, or nullptr when no entry has the path.
  bool answers(std::string_view path) const;
  const PathIndex* path_index(std::string_view path) const;
  const MetadataIndexLimits& limits() const { return limits_; }

  // Paths indexed (not dead) and the bytes the index holds, roughly.
  std::size_t indexed_paths() const;
  std::size_t memory_bytes() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Paths = std::unordered_map<std::string, std::unique_ptr<PathIndex>, Hash, std::equal_to<>>;

  void walk(std::uint32_t slot, const Json& value, std::string& path, std::size_t depth,
            bool adding);
  void record(std::uint32_t slot, const Json& value, std::string_view path, bool adding);
  PathIndex* find_or_register(std::string_view path, bool adding);
  // Merges `later` (built over slots above all of this index's) into this one.
  void absorb(MetadataIndex&& later);

  MetadataIndexLimits limits_;
  Paths paths_;
  SlotSet entries_;
  std::size_t slot_bound_ = 0;
  bool overflow_ = false;  // a path was refused: unknown paths are unanswerable

  friend MetadataIndex build_metadata_index(
      std::vector<std::pair<std::uint32_t, const PropertyMap*>> entries,
      MetadataIndexLimits limits);
};

// The worker behind MetadataIndex::build.
MetadataIndex build_metadata_index(
    std::vector<std::pair<std::uint32_t, const PropertyMap*>> entries, MetadataIndexLimits limits);

template <typename Entries>
MetadataIndex MetadataIndex::build(const Entries& entries, MetadataIndexLimits limits) {
  std::vector<std::pair<std::uint32_t, const PropertyMap*>> list;
  list.reserve(entries.size());
  for (const auto& [slot, metadata] : entries) list.emplace_back(slot, &metadata.properties);
  return build_metadata_index(std::move(list), limits);
}

}  // namespace norvex::storage
