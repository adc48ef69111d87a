// The metadata filter language.
//
// A filter is a property map whose entries are conditions that must all hold: a field path
// mapped to a value (equality) or to an object of operators ("$eq", "$ne", "$gt", "$gte",
// "$lt", "$lte", "$in", "$nin", "$exists", "$contains"), or one of the combinators "$and"
// (array of filters, all must match) and "$or" (non-empty array, one object element must
// match). Evaluation is pure and never throws: a malformed condition just fails the match.
#pragma once

#include <cstddef>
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

}  // namespace norvex::storage::engine::filter
