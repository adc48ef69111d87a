// The metadata filter language.
//
// A filter is a property map whose entries are conditions that must all hold: a field path
// mapped to a value (equality) or to an object of operators ("$eq", "$ne", "$gt", "$gte",
// "$lt", "$lte", "$in", "$nin", "$exists", "$contains"), or one of the combinators "$and"
// (array of filters, all must match) and "$or" (non-empty array, one object element must
// match). Evaluation is pure and never throws: a malformed condition just fails the match.
// `filter_problem` tells malformed filters apart beforehand, so that a caller facing users can
// refuse them instead of answering "nothing matches".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace norvex::storage::engine::filter {

// Deepest nesting of "$and" / "$or" that is evaluated; a deeper filter matches nothing.
inline constexpr std::size_t kMaxFilterDepth = kMaxJsonDepth;

// Resolves a dotted path in a property map: the part before the first dot is a key of
// `properties`; any rest (even empty, as in "a.") is resolved inside the value found, which
// must then be a JSON object. Returns nullptr when the path leads nowhere. The pointer is
// valid as long as `properties` is unchanged.
const Json* get_nested_field(const PropertyMap& properties, std::string_view path);

// The same walk starting in a JSON object; nullptr also when `object` is not an object.
const Json* get_nested_json_field(const Json& object, std::string_view path);

// True when `properties` satisfies every condition of `filter`; the empty filter matches
// everything. Number equality keeps the number's form (1 != 1.0); ordering operators compare
// numbers as doubles (NaN never passes) and strings byte-wise.
bool metadata_matches_filter(const PropertyMap& properties, const PropertyMap& filter);

// Names the first structural fault of `filter`, or returns nothing when it is well formed. The
// text reads "invalid filter: " followed by what is wrong and, below the top level, where
// (e.g. "invalid filter: unknown operator '$gtt' at 'year'", or "... at '$and[1].year'").
// Types are named as Python names them (dict, list, str, int, float, bool, None).
//
// Malformed, at any nesting:
//   - "$and" or "$or" whose condition is not a list, or is an empty list;
//   - an "$and" element that is not an object (a filter);
//   - an "$or" list holding no object at all (its other elements are skipped, as in matching);
//   - in a field's operator object, a name outside the ten operators;
//   - an operand the operator cannot interpret: "$gt", "$gte", "$lt", "$lte" need a number or
//     a string; "$in" and "$nin" a list; "$exists" a bool; "$contains" a string;
//   - "$and" / "$or" nested so deep that matching would stop at kMaxFilterDepth.
// Everything else is well formed and keeps its meaning, including conditions that match no
// vector ({"k": {"$in": []}}, a string field compared with a number, a NaN operand) and a
// top-level key that starts with "$" but is neither "$and" nor "$or" (it is a field path).
// Pure; reports faults in a fixed order (keys in ascending byte order, list elements in order),
// and throws nothing but std::bad_alloc.
std::optional<std::string> filter_problem(const PropertyMap& filter);

}  // namespace norvex::storage::engine::filter
