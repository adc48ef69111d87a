// The slots a metadata filter selects: planned over the metadata indexes (filter_plan.h), the
// records the plan leaves open evaluated one by one, liveness from the id pool.
#include <bit>
#include <string>
#include <vector>

#include "common/error.h"
#include "storage/engine/engine.h"
#include "storage/engine/filter.h"
#include "storage/engine/filter_plan.h"

namespace norvex::storage::engine {

// The plan's bitmap is returned untouched when it is exact and liveness need not be checked.
// Otherwise each set bit is cleared when the slot is not listed in the id pool or, for an inexact
// plan, when its entry fails the reference evaluator.
SlotBitmap NorvaneEngine::matching_slots(const PropertyMap& filter, bool live_only) const {
  filter::PlannedSlots planned =
      filter::plan_filter(*metadata_, filter, static_cast<std::size_t>(id_pool_.slot_count()));
  // When the pool lists every slot, no liveness test is needed.
  const bool check_live = live_only && !id_pool_.all_listed();
  if (!check_live && planned.exact) return std::move(planned.slots);
  const MetadataStore::Entries& entries = metadata_->entries();
  std::vector<std::uint64_t>& words = planned.slots.words();
  for (std::size_t w = 0; w < words.size(); ++w) {
    std::uint64_t kept = words[w];
    // bits &= bits - 1 clears the lowest set bit, so only set bits are visited: for 0b1010, bit 1
    // and then bit 3.
    for (std::uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(bits));
      // Bit b of word w is slot w * 64 + b; for example, word 2, bit 5 is slot 133.
      const auto slot = static_cast<std::uint32_t>(w * 64 + bit);
      bool keep = !check_live || id_pool_.is_listed(slot);
      if (keep && !planned.exact) {
        const auto it = entries.find(slot);
        keep =
            it != entries.end() && filter::metadata_matches_filter(it->second.properties, filter);
      }
      if (!keep) kept &= ~(std::uint64_t{1} << bit);
    }
    // Written back once per word, after all of its bits are decided.
    words[w] = kept;
  }
  return std::move(planned.slots);
}

std::vector<std::uint32_t> NorvaneEngine::slots_in(const SlotBitmap& slots) {
  std::vector<std::uint32_t> out;
  // Sized for every set bit, so the pushes below never reallocate.
  out.reserve(slots.count());
  slots.for_each([&](std::uint32_t slot) { out.push_back(slot); });
  return out;
}

std::vector<std::uint32_t> NorvaneEngine::filter_slots(std::vector<std::uint32_t> slots,
                                                       const PropertyMap& filter) const {
  // Liveness is not checked here: only the slots the caller passes are kept or dropped.
  const SlotBitmap matching = matching_slots(filter, false);
  std::vector<std::uint32_t> kept;
  // Keeps the callers' order, dropping the slots the bitmap does not hold.
  for (const std::uint32_t slot : slots) {
    if (matching.test(slot)) kept.push_back(slot);
  }
  return kept;
}

std::vector<std::uint32_t> NorvaneEngine::filtered_slots(
    const PropertyMap& filter, const std::vector<std::uint32_t>* candidates) const {
  // With candidates, filters them; otherwise lists the slots matching_slots returns with its
  // default setting.
  if (candidates) return filter_slots(*candidates, filter);
  return slots_in(matching_slots(filter));
}

std::vector<std::uint32_t> NorvaneEngine::filter_slots_evaluated(std::vector<std::uint32_t> slots,
                                                                 const PropertyMap& filter) const {
  // One pass over the store's entries, read in place: a slot without metadata never matches.
  const MetadataStore::Entries& entries = metadata_->entries();
  std::vector<std::uint32_t> kept;
  for (std::uint32_t slot : slots) {
    const auto it = entries.find(slot);
    if (it != entries.end() && filter::metadata_matches_filter(it->second.properties, filter)) {
      kept.push_back(slot);
    }
  }
  return kept;
}

std::vector<std::string> NorvaneEngine::list_ids_evaluated(const PropertyMap& filter) const {
  // Evaluates each slot live_slots returns with the reference evaluator, bypassing the planner
  // entirely.
  return ids_of(filter_slots_evaluated(live_slots(), filter));
}

namespace {

// Rebuilds a JSON number from a NumberKey by its form: the float's bits, the unsigned value, or
// the bits read as a signed integer for negatives.
Json number_of(const NumberKey& key) {
  switch (static_cast<NumberForm>(key.form)) {
    case NumberForm::kFloat:
      return Json(std::bit_cast<double>(key.bits));
    case NumberForm::kNonNegative:
      return Json(key.bits);
    case NumberForm::kNegative:
      return Json(static_cast<std::int64_t>(key.bits));
  }
  return Json();
}

}  // namespace

// Counts the live slots for each value of `field`, keyed by text: strings as they are, other
// values as compact JSON. Returns nullopt when the index cannot answer the field, and an empty map
// when the path has no index.
std::optional<std::unordered_map<std::string, std::uint64_t>>
NorvaneEngine::indexed_metadata_values(const std::string& field) const {
  const MetadataIndex& index = metadata_->index();
  if (!index.answers(field)) return std::nullopt;
  std::unordered_map<std::string, std::uint64_t> counts;
  const PathIndex* p = index.path_index(field);
  if (p == nullptr) return counts;
  const bool all_live = id_pool_.all_listed();
  const std::uint64_t slot_count = id_pool_.slot_count();
  const auto live = [&](std::uint32_t slot) {
    // With every slot listed, a slot is live exactly when it lies below the slot count.
    return all_live ? slot < slot_count : id_pool_.is_listed(slot);
  };
  const auto tally = [&](const std::string& text, const SlotSet& set) {
    std::uint64_t n = 0;
    set.for_each([&](std::uint32_t slot) { n += live(slot) ? 1 : 0; });
    // Values with no live slot are left out of the map.
    if (n > 0) counts[text] += n;
  };
  tally("null", p->nulls);
  tally("true", p->trues);
  tally("false", p->falses);
  for (const auto& [key, set] : p->numbers) tally(dump_compact(number_of(key)), set);
  for (const auto& [text, set] : p->strings) tally(text, set);
  // Values kept only as slots are read from the records.
  const MetadataStore::Entries& entries = metadata_->entries();
  // Long strings and arrays or objects are kept only as slots, so their values are read from each
  // live record.
  for (const SlotSet* set : {&p->long_strings, &p->other}) {
    set->for_each([&](std::uint32_t slot) {
      if (!live(slot)) return;
      const auto it = entries.find(slot);
      if (it == entries.end()) return;
      const Json* value = filter::get_nested_field(it->second.properties, field);
      // An indexed slot is expected to hold the path in its record; if it does not, the check
      // fails.
      NVX_CHECK(value != nullptr, "indexed path '" + field + "' missing from its record");
      ++counts[value->is_string() ? value->get<std::string>() : dump_compact(*value)];
    });
  }
  return counts;
}

}  // namespace norvex::storage::engine
