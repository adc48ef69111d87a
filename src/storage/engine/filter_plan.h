// The filter planner: resolves a metadata filter to slots from the metadata indexes
// (storage/meta_index.h) instead of evaluating it on every record.
//
// Each condition on a path becomes the union of postings (equality, $in), a walk of the
// ordered values (ranges, $contains over the distinct strings), the path's presence
// ($exists), or the complement of one of those against the slots with an entry ($ne, $nin,
// $exists false); "$and" intersects and "$or" unites. Values the index keeps only as slots
// (arrays, objects, long strings) are evaluated on those slots alone when they are few; a
// path the index cannot answer, or many such values, leave a superset whose members the
// caller still evaluates with metadata_matches_filter. The result always equals the
// evaluator's: metadata_matches_filter stays the reference.
#pragma once

#include <cstddef>

#include "common/json.h"
#include "storage/meta_index.h"
#include "storage/metadata.h"

namespace norvex::storage::engine::filter {

struct PlannedSlots {
  // Slots with a metadata entry, below the bound given: exactly those whose properties match,
  // or, when `exact` is false, a superset of them.
  SlotBitmap slots;
  bool exact = true;
};

// Residual values (see above) evaluated at planning time up to this many slots per condition.
inline constexpr std::size_t kEagerResidualSlots = 4096;

// Plans `filter` over `store`'s entries with slots below `bound` (the caller's slot count:
// larger slots are not reported).
PlannedSlots plan_filter(const MetadataStore& store, const PropertyMap& filter, std::size_t bound);

}  // namespace norvex::storage::engine::filter
