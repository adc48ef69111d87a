// The metadata value model: nlohmann::json (objects keep their keys sorted; numbers come in
// three forms: non-negative integer, negative integer, float) and the property map that
// metadata, filters and updates travel in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace norvex {

using Json = nlohmann::json;

// The top-level properties of one record (and the keys of a filter): keys and values in one
// array sorted by key. A record holds a handful of keys, and a million of them are loaded at
// open: a hash map took a bucket array and a node per key, about twice the bytes and three
// times the allocations. Lookups are binary searches; iteration is in key order.
class PropertyMap {
 public:
  using value_type = std::pair<std::string, Json>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  PropertyMap() = default;
  // A repeated key keeps its first value.
  PropertyMap(std::initializer_list<value_type> items) {
    reserve(items.size());
    for (const value_type& item : items) emplace(item.first, item.second);
  }

  // From items in any order (sorted once: inserting one by one out of order is quadratic);
  // a repeated key keeps its first value.
  static PropertyMap from_items(std::vector<value_type> items) {
    std::stable_sort(items.begin(), items.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    const auto last = std::unique(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.first == b.first;
    });
    items.erase(last, items.end());
    PropertyMap map;
    map.items_ = std::move(items);
    return map;
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  void reserve(std::size_t n) { items_.reserve(n); }

  iterator find(std::string_view key) {
    const auto it = lower_bound(key);
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  const_iterator find(std::string_view key) const {
    return const_cast<PropertyMap*>(this)->find(key);
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  const Json& at(std::string_view key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("no property " + std::string(key));
    return it->second;
  }
  Json& at(std::string_view key) { return const_cast<Json&>(std::as_const(*this).at(key)); }
  // The value of `key`, a null inserted when there is none.
  Json& operator[](std::string_view key) { return try_emplace(std::string(key)).first->second; }

  // Inserts (key, Json(args...)) unless the key is present; the iterator points at the key.
  template <typename... Args>
  std::pair<iterator, bool> try_emplace(std::string key, Args&&... args) {
    // Keys mostly arrive in order (stored records are written sorted): append then.
    auto it = !items_.empty() && items_.back().first < key ? items_.end() : lower_bound(key);
    if (it != items_.end() && it->first == key) return {it, false};
    it = items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    return {it, true};
  }
  template <typename V>
  std::pair<iterator, bool> emplace(std::string key, V&& value) {
    return try_emplace(std::move(key), std::forward<V>(value));
  }
  template <typename V>
  std::pair<iterator, bool> insert_or_assign(std::string key, V&& value) {
    auto [it, added] = try_emplace(std::move(key));
    it->second = std::forward<V>(value);
    return {it, added};
  }
  std::size_t erase(std::string_view key) {
    const auto it = find(key);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return items_.erase(it); }

  // Same keys with values equal by nlohmann's operator== (as the hash map compared them).
  friend bool operator==(const PropertyMap& a, const PropertyMap& b) { return a.items_ == b.items_; }

 private:
  iterator lower_bound(std::string_view key) {
    return std::lower_bound(items_.begin(), items_.end(), key,
                            [](const value_type& item, std::string_view k) { return item.first < k; });
  }

  std::vector<value_type> items_;
};

// Deepest nesting accepted from stored JSON and from Python objects; the recursive walks over
// values (comparison, conversion, printing) rely on it.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Which form a number takes. Integers >= 0 always count as non-negative integers, whatever
// nlohmann type holds them, so equality is by form and value.
enum class NumberForm { kNonNegative, kNegative, kFloat };
NumberForm number_form(const Json& number);

// Structural JSON equality: same type; numbers of the same form and value; strings
// byte-equal; arrays element-wise; objects with the same keys and equal values. Unlike
// nlohmann's operator==, the integer 1 and the float 1.0 differ.
bool json_equal(const Json& a, const Json& b);

// Nesting depth of a value: 0 for a scalar, 1 for a flat array or object.
std::size_t json_depth(const Json& value);

// Decides whether an object whose position is `path` (the keys leading to it; "[]" for an
// array element) is a record with fixed fields, where a repeated key is refused with
// "duplicate field `key`". Other objects (free-form maps) keep the last value of a key.
using StrictObjectPredicate = std::function<bool(const std::vector<std::string>& path)>;

// Parses JSON text. Syntax errors, invalid UTF-8 and nesting deeper than kMaxJsonDepth throw
// norvex::Error with a readable message. Integers that fit are kept exact.
Json parse_json(std::string_view text, const StrictObjectPredicate& strict = nullptr);

// Compact text (no spaces or newlines).
std::string dump_compact(const Json& value);

// Throws Error "missing field `name`" unless `object` has the key; returns the value.
const Json& require_field(const Json& object, const char* name);

}  // namespace norvex
