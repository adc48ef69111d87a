/*
 * Matches property maps against the metadata filter language and reports structural faults in
 * filters. Matching enters through metadata_matches_filter, which hands each entry to
 * entry_passes: "$and" and "$or" recurse into matches_object one depth lower, while field keys are
 * resolved through resolve and descend and then checked by operator_passes. Validation follows the
 * same recursion in entry_problem and object_problem, looks each operator up in kOperators, and
 * applies the same depth cap. A fault is therefore reported exactly where matching would quietly
 * fail. No state is kept between calls.
 */
#include "storage/engine/filter.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace norvex::storage::engine::filter {
namespace {

// Returns a pointer into the map itself, or nullptr when the key is absent.
const Json* find_key(const PropertyMap& properties, std::string_view key) {
  const auto it = properties.find(key);
  return it == properties.end() ? nullptr : &it->second;
}

// A non-object yields nullptr, so a path that runs into a string, number or array stops there.
const Json* find_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Walks the rest of a path below `value`: every further segment needs an object.
const Json* descend(const Json* value, std::string_view path) {
  // Trace for path "b.c" under {"b":{"c":1}}: the first dot splits off "b", value becomes {"c":1}
  // and path becomes "c". The next pass finds no dot and returns the value 1.
  for (;;) {
    if (value == nullptr) return nullptr;
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) return find_key(*value, path);
    value = find_key(*value, path.substr(0, dot));
    path.remove_prefix(dot + 1);
  }
}

// The first segment is looked up in the root, whether a PropertyMap or a Json object. The rest is
// looked up in the value found. For "a.", descend gets an empty path, so it only succeeds when a's
// object holds the key "".
template <typename Container>
const Json* resolve(const Container& root, std::string_view path) {
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return find_key(root, path);
  const Json* head = find_key(root, path.substr(0, dot));
  if (head == nullptr || !head->is_object()) return nullptr;
  return descend(head, path.substr(dot + 1));
}

enum class Order { kGt, kGte, kLt, kLte };

template <typename T>
bool ordered(const T& a, const T& b, Order order) {
  switch (order) {
    case Order::kGt:
      return a > b;
    case Order::kGte:
      return a >= b;
    case Order::kLt:
      return a < b;
    case Order::kLte:
      return a <= b;
  }
  // Reached only for a value outside the four enumerators.
  return false;
}

// v <op> operand for numbers (as doubles; NaN compares false) or strings (byte-wise).
bool compare(const Json* v, const Json& operand, Order order) {
  // A missing field fails every ordering operator.
  if (v == nullptr) return false;
  if (v->is_number() && operand.is_number()) {
    // Integers are converted to double, so {"$gte": 3} passes a stored 3.0.
    return ordered(v->get<double>(), operand.get<double>(), order);
  }
  if (v->is_string() && operand.is_string()) {
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    const int c = v->get_ref<const std::string&>().compare(operand.get_ref<const std::string&>());
    // The three-way result is ordered against 0; for example, c < 0 with kLt gives true.
    return ordered(c, 0, order);
  }
  // Mixed kinds, such as a string field against a number operand, never pass.
  return false;
}

bool any_equal(const Json& array, const Json& v) {
  for (const Json& element : array) {
    if (json_equal(element, v)) return true;
  }
  return false;
}

bool operator_passes(std::string_view op, const Json& operand, const Json* v) {
  if (op == "$eq") return v != nullptr && json_equal(*v, operand);
  // A missing field passes "$ne", and likewise "$nin".
  if (op == "$ne") return v == nullptr || !json_equal(*v, operand);
  if (op == "$gt") return compare(v, operand, Order::kGt);
  if (op == "$gte") return compare(v, operand, Order::kGte);
  if (op == "$lt") return compare(v, operand, Order::kLt);
  if (op == "$lte") return compare(v, operand, Order::kLte);
  // An operand that is not an array makes "$in" fail, and "$nin" too.
  if (op == "$in") return v != nullptr && operand.is_array() && any_equal(operand, *v);
  if (op == "$nin") return operand.is_array() && (v == nullptr || !any_equal(operand, *v));
  // {"$exists": false} passes only when the path resolves to nothing.
  if (op == "$exists") return operand.is_boolean() && (v != nullptr) == operand.get<bool>();
  if (op == "$contains") {
    return operand.is_string() && v != nullptr && v->is_string() &&
           v->get_ref<const std::string&>().find(operand.get_ref<const std::string&>()) !=
               std::string::npos;
  }
  return false;  // an operator we do not know fails the filter
}

// Declared ahead because matches_object and entry_passes call each other.
bool matches_object(const PropertyMap& properties, const Json& filter, std::size_t depth);

bool entry_passes(const PropertyMap& properties, std::string_view key, const Json& condition,
                  std::size_t depth) {
  // An empty "$and" array passes here. A non-object element fails the whole "$and", whereas "$or"
  // skips such elements.
  if (key == "$and") {
    if (!condition.is_array()) return false;
    for (const Json& element : condition) {
      if (!element.is_object() || !matches_object(properties, element, depth + 1)) return false;
    }
    return true;
  }
  if (key == "$or") {
    if (!condition.is_array() || condition.empty()) return false;
    for (const Json& element : condition) {
      if (element.is_object() && matches_object(properties, element, depth + 1)) return true;
    }
    return false;
  }
  const Json* v = get_nested_field(properties, key);
  // A plain value means equality. Arrays and objects are compared whole, and a missing field
  // fails.
  if (!condition.is_object()) return v != nullptr && json_equal(*v, condition);
  // Object keys iterate in ascending byte order, which is the evaluation order of operators.
  for (const auto& [op, operand] : condition.items()) {
    // Every operator must hold, so {"$gt": 1, "$lt": 5} expresses an open range.
    if (!operator_passes(op, operand, v)) return false;
  }
  return true;
}

bool matches_object(const PropertyMap& properties, const Json& filter, std::size_t depth) {
  // The top level runs at depth 0, so the elements of a top-level "$and" are checked at depth 1.
  if (depth > kMaxFilterDepth) return false;
  for (const auto& [key, condition] : filter.items()) {
    if (!entry_passes(properties, key, condition, depth)) return false;
  }
  return true;
}

// --- Validation ---------------------------------------------------------------------------

// The Python name of a value's type, as a user of the binding wrote it.
const char* type_name(const Json& value) {
  // Both integer kinds read as "int"; "nothing" covers the discarded value.
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "nothing";
}

// "" at the top level, else " at '<where>'".
std::string at(const std::string& where) { return where.empty() ? "" : " at '" + where + "'"; }

// child("", "a") gives "a"; child("$and[1]", "year") gives "$and[1].year".
std::string child(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

bool any_operand(const Json&) { return true; }
bool number_or_string(const Json& v) { return v.is_number() || v.is_string(); }
bool is_list(const Json& v) { return v.is_array(); }
bool is_bool(const Json& v) { return v.is_boolean(); }
bool is_str(const Json& v) { return v.is_string(); }

// The operators of the language and the operands each can use.
struct OperatorRule {
  std::string_view name;
  // Decides whether an operand is usable; "$eq" and "$ne" accept anything, so their need text
  // stays empty.
  bool (*takes)(const Json& operand);
  const char* need;  // what `takes` asks for, in words
};
// Searched linearly by find_operator, so the order of entries does not matter.
constexpr OperatorRule kOperators[] = {
    {"$eq", any_operand, ""},
    {"$ne", any_operand, ""},
    {"$gt", number_or_string, "a number or a str"},
    {"$gte", number_or_string, "a number or a str"},
    {"$lt", number_or_string, "a number or a str"},
    {"$lte", number_or_string, "a number or a str"},
    {"$in", is_list, "a list"},
    {"$nin", is_list, "a list"},
    {"$exists", is_bool, "a bool"},
    {"$contains", is_str, "a str"},
};

// Returns nullptr for any name outside the table, which entry_problem reports as unknown.
const OperatorRule* find_operator(std::string_view op) {
  for (const OperatorRule& rule : kOperators) {
    if (rule.name == op) return &rule;
  }
  return nullptr;
}

std::optional<std::string> object_problem(const Json& filter, std::size_t depth,
                                          const std::string& where);

// One entry of a filter whose own position is `where` ("" at the top); `depth` as in matching.
std::optional<std::string> entry_problem(std::string_view key, const Json& condition,
                                         std::size_t depth, const std::string& where) {
  const std::string name(key);
  if (key == "$and" || key == "$or") {
    if (!condition.is_array() || condition.empty()) {
      return "'" + name + "' takes a non-empty list of filters, got " +
             (condition.is_array() ? std::string("an empty list") : type_name(condition)) +
             at(where);
    }
    // Tracks whether "$or" held at least one object, since matching skips its non-object elements.
    bool any_filter = false;
    for (std::size_t i = 0; i < condition.size(); ++i) {
      const Json& element = condition[i];
      if (!element.is_object()) {
        if (key == "$or") continue;  // matching skips it
        return "'$and' takes a list of filters, got " + std::string(type_name(element)) +
               " at index " + std::to_string(i) + at(where);
      }
      any_filter = true;
      // For example, element 2 of a top-level "$or" is located at "$or[2]".
      const std::string element_where = child(where, name + "[" + std::to_string(i) + "]");
      if (auto problem = object_problem(element, depth + 1, element_where)) return problem;
    }
    // Only "$or" can get here without a filter, because "$and" has already returned at its first
    // non-object element.
    if (!any_filter) {
      return "'$or' takes a non-empty list of filters, got a list holding no filter" + at(where);
    }
    return std::nullopt;
  }
  // A plain value is an equality test, which is well formed for any value.
  if (!condition.is_object()) return std::nullopt;  // equality with any value
  const std::string field = child(where, key);
  for (const auto& [op, operand] : condition.items()) {
    const OperatorRule* rule = find_operator(op);
    // The first unknown name is reported, in the ascending key order of the operator object.
    if (rule == nullptr) return "unknown operator '" + op + "'" + at(field);
    if (!rule->takes(operand)) {
      return "'" + op + "' takes " + rule->need + ", got " + type_name(operand) + at(field);
    }
  }
  return std::nullopt;
}

std::optional<std::string> object_problem(const Json& filter, std::size_t depth,
                                          const std::string& where) {
  // Uses the same cut-off as matches_object, so any filter accepted here is evaluated in full.
  if (depth > kMaxFilterDepth) {
    return "'$and' / '$or' nested deeper than " + std::to_string(kMaxFilterDepth) + " levels" +
           at(where);
  }
  for (const auto& [key, condition] : filter.items()) {
    if (auto problem = entry_problem(key, condition, depth, where)) return problem;
  }
  return std::nullopt;
}

}  // namespace

const Json* get_nested_field(const PropertyMap& properties, std::string_view path) {
  return resolve(properties, path);
}

const Json* get_nested_json_field(const Json& object, std::string_view path) {
  if (!object.is_object()) return nullptr;
  return resolve(object, path);
}

// Each top-level entry starts at depth 0; the empty map passes because the loop never runs.
bool metadata_matches_filter(const PropertyMap& properties, const PropertyMap& filter) {
  for (const auto& [key, condition] : filter) {
    if (!entry_passes(properties, key, condition, 0)) return false;
  }
  return true;
}

std::optional<std::string> filter_problem(const PropertyMap& filter) {
  // The map has no order of its own; sorting the keys makes the reported fault the same on
  // every run.
  std::vector<const PropertyMap::value_type*> entries;
  entries.reserve(filter.size());
  for (const auto& entry : filter) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  // Stops at the first fault in sorted key order; the "invalid filter: " prefix is added only
  // once, here.
  for (const auto* entry : entries) {
    if (auto problem = entry_problem(entry->first, entry->second, 0, "")) {
      return "invalid filter: " + *problem;
    }
  }
  return std::nullopt;
}

}  // namespace norvex::storage::engine::filter
