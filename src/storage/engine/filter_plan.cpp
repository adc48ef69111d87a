/*
 * Resolves a metadata filter to a slot bitmap by walking it as a tree: top and object intersect
 * the conditions of one object, entry handles $and, $or and a path's operators, leaf turns one
 * operator into a Lookup from the path's index, and finish completes that Lookup into a Result.
 * Finish evaluates the few residual slots with metadata_matches_filter. Each Result carries an
 * `all` flag, so conditions matching everything never build a bitmap, and an `exact` flag that
 * drops to false once any part yields only a superset. The set of slots with an entry is built at
 * most once per Planner and reused by every negated condition.
 */
#include "storage/engine/filter_plan.h"

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "storage/engine/filter.h"

namespace norvex::storage::engine::filter {
namespace {

// A node's slots. `all` stands for every slot with an entry, not yet drawn as a bitmap.
struct Result {
  SlotBitmap slots;
  // False when the slots (or `all`) are only a superset of the matching slots, which the caller
  // must still evaluate.
  bool exact = true;
  // When true, `slots` is left empty and unsized, so every reader checks this flag before touching
  // the bitmap.
  bool all = false;
};

enum class Order { kGt, kGte, kLt, kLte };

class Planner {
 public:
  // `bound` sizes every bitmap built here.
  Planner(const MetadataStore& store, std::size_t bound)
      : store_(store), index_(store.index()), bound_(bound) {}

  Result top(const PropertyMap& filter) {
    // Starting from everything means an empty filter selects every slot with an entry, exactly.
    Result acc = all();
    for (const auto& [key, condition] : filter) {
      // Stops at the first condition that leaves the accumulator certainly empty, since later
      // conditions could only intersect it further.
      if (!meet(acc, entry(key, condition, 0))) break;
    }
    return acc;
  }

  SlotBitmap draw(Result r) {
    // Only here is `all` turned into a real bitmap of the slots with an entry.
    if (r.all) return universe();
    return std::move(r.slots);
  }

 private:
  Result all() { return Result{SlotBitmap(), true, true}; }
  // An exact empty answer, used for malformed conditions and unknown operators.
  Result none() { return Result{SlotBitmap(bound_), true, false}; }
  // Everything, but inexact: every slot stays a candidate for the evaluator, as for a path the
  // index cannot answer.
  Result unknown() { return Result{SlotBitmap(), false, true}; }

  SlotBitmap universe() {
    // Built lazily from the index's entry set on first use; each call returns a copy that callers
    // may modify.
    if (!universe_) {
      universe_.emplace(bound_);
      index_.entries().add_to(*universe_);
    }
    return *universe_;
  }

  // acc &= r; false once acc is certainly empty.
  bool meet(Result& acc, Result r) {
    acc.exact = acc.exact && r.exact;
    // Intersecting with everything leaves acc unchanged apart from its exact flag.
    if (r.all) return true;
    if (acc.all) {
      // acc was everything, so the intersection is r itself, moved rather than copied.
      acc.slots = std::move(r.slots);
      acc.all = false;
    } else {
      acc.slots.intersect(r.slots);
    }
    // An empty superset is an exact empty answer.
    if (acc.slots.count() == 0) {
      acc.exact = true;
      return false;
    }
    return true;
  }

  void join(Result& acc, Result r) {
    acc.exact = acc.exact && r.exact;
    // A union with everything stays everything, and only the exact flag can change.
    if (acc.all) return;
    if (r.all) {
      // acc becomes everything and its bitmap is dropped; the exact flag combined above is kept.
      acc = Result{SlotBitmap(), acc.exact, true};
      return;
    }
    acc.slots.unite(r.slots);
  }

  Result object(const Json& filter, std::size_t depth) {
    // A nesting deeper than kMaxFilterDepth selects nothing.
    if (depth > kMaxFilterDepth) return none();
    Result acc = all();
    for (const auto& [key, condition] : filter.items()) {
      if (!meet(acc, entry(key, condition, depth))) break;
    }
    return acc;
  }

  Result entry(std::string_view key, const Json& condition, std::size_t depth) {
    if (key == "$and") {
      // An $and value that is not an array of objects selects nothing, and this is checked before
      // any branch is evaluated.
      if (!condition.is_array()) return none();
      for (const Json& element : condition) {
        if (!element.is_object()) return none();
      }
      // An empty $and array matches everything.
      Result acc = all();
      for (const Json& element : condition) {
        if (!meet(acc, object(element, depth + 1))) break;
      }
      return acc;
    }
    if (key == "$or") {
      // A non-array or empty $or selects nothing; elements that are not objects are skipped and
      // add nothing.
      if (!condition.is_array() || condition.empty()) return none();
      Result acc = none();
      for (const Json& element : condition) {
        if (element.is_object()) join(acc, object(element, depth + 1));
        // Once the union is exactly everything, no further branch can change it.
        if (acc.all && acc.exact) break;
      }
      return acc;
    }
    // The path is left to the evaluator: an inexact everything.
    if (!index_.answers(key)) return unknown();
    const PathIndex* p = index_.path_index(key);
    // The path is answerable but has no index of its own, so the member empty_, which holds no
    // values, answers it: $eq finds nothing and $ne keeps every slot.
    if (p == nullptr) p = &empty_;
    // A bare value is shorthand for $eq.
    if (!condition.is_object()) return leaf(key, p, "$eq", condition);
    Result acc = all();
    // Several operators on one path are intersected, as in {"$gt": 1, "$lt": 5}.
    for (const auto& [op, operand] : condition.items()) {
      if (!meet(acc, leaf(key, p, op, operand))) break;
    }
    return acc;
  }

  // --- one operator on one path ---------------------------------------------------------------

  // What a condition's index lookup found: `found`, the slots it certainly matches among the
  // indexed values, and `maybe`, slot sets held only as slots, which must be evaluated.
  struct Lookup {
    SlotBitmap found;
    std::vector<const SlotSet*> maybe;
    void need(const SlotSet* set) {
      // Empty sets and repeated sets are skipped, so finish counts and visits each residual set
      // once.
      if (set->empty()) return;
      for (const SlotSet* s : maybe) {
        if (s == set) return;
      }
      maybe.push_back(set);
    }
  };

  Result leaf(std::string_view path, const PathIndex* p, std::string_view op, const Json& operand) {
    if (op == "$eq") return finish(path, op, operand, equal_any(p, {&operand}), false);
    // $ne reuses the $eq lookup, and finish complements it.
    if (op == "$ne") return finish(path, op, operand, equal_any(p, {&operand}), true);
    if (op == "$in" || op == "$nin") {
      if (!operand.is_array()) return none();
      std::vector<const Json*> values;
      for (const Json& v : operand) values.push_back(&v);
      // $nin is the complement of the union of its values' postings.
      return finish(path, op, operand, equal_any(p, values), op == "$nin");
    }
    if (op == "$gt") return finish(path, op, operand, range(p, operand, Order::kGt), false);
    if (op == "$gte") return finish(path, op, operand, range(p, operand, Order::kGte), false);
    if (op == "$lt") return finish(path, op, operand, range(p, operand, Order::kLt), false);
    if (op == "$lte") return finish(path, op, operand, range(p, operand, Order::kLte), false);
    if (op == "$exists") {
      if (!operand.is_boolean()) return none();
      Lookup l{SlotBitmap(bound_), {}};
      p->present.add_to(l.found);
      // $exists false is the complement of the path's presence set.
      return finish(path, op, operand, std::move(l), !operand.get<bool>());
    }
    if (op == "$contains") {
      if (!operand.is_string()) return none();
      return finish(path, op, operand, contains(p, operand.get_ref<const std::string&>()), false);
    }
    // Unknown operators select nothing.
    return none();
  }

  // The slots of the condition: `found` plus those of `maybe` it holds for, or, for a negated
  // operator, every slot outside found and maybe plus those of maybe it holds for.
  Result finish(std::string_view path, std::string_view op, const Json& operand, Lookup l,
                bool negated) {
    std::size_t pending = 0;
    // pending counts the residual slots across all maybe sets, which decides whether they are
    // evaluated now.
    for (const SlotSet* s : l.maybe) pending += s->size();
    Result r;
    if (negated) {
      // Negated: start from every slot with an entry and remove the certain matches of the
      // positive condition.
      r.slots = universe();
      r.slots.subtract(l.found);
      // Too many residual slots: they stay in and the result becomes a superset.
      if (pending > kEagerResidualSlots) {
        r.exact = false;  // the maybe slots stay in, to be evaluated later
        return r;
      }
      // Few residual slots: remove them now, and add back below those for which the negated
      // condition itself holds.
      for (const SlotSet* s : l.maybe)
        s->for_each([&](std::uint32_t slot) { r.slots.reset(slot); });
    } else {
      r.slots = std::move(l.found);
      if (pending > kEagerResidualSlots) {
        // Too many residual slots: all are added as candidates, so the result is a superset.
        for (const SlotSet* s : l.maybe) s->add_to(r.slots);
        r.exact = false;
        return r;
      }
    }
    // No residual slots: the indexed answer is already exact.
    if (pending == 0) return r;
    PropertyMap condition;
    // Rebuilds the single condition {path: {op: operand}} so that the reference evaluator decides
    // each residual slot, with negated operators included.
    condition.emplace(std::string(path), Json::object({{std::string(op), operand}}));
    const MetadataStore::Entries& entries = store_.entries();
    for (const SlotSet* s : l.maybe) {
      s->for_each([&](std::uint32_t slot) {
        // Residual slots at or above the bound are not reported.
        if (slot >= bound_) return;
        const auto it = entries.find(slot);
        // A slot without an entry never matches.
        if (it != entries.end() && metadata_matches_filter(it->second.properties, condition)) {
          r.slots.set(slot);
        }
      });
    }
    return r;
  }

  Lookup equal_any(const PathIndex* p, const std::vector<const Json*>& values) {
    Lookup l{SlotBitmap(bound_), {}};
    for (const Json* v : values) {
      switch (v->type()) {
        case Json::value_t::null:
          p->nulls.add_to(l.found);
          break;
        case Json::value_t::boolean:
          (v->get<bool>() ? p->trues : p->falses).add_to(l.found);
          break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: {
          if (v->is_number_float() && std::isnan(v->get<double>())) break;  // equals nothing
          NumberKey key = NumberKey::of(*v);
          // A float zero may be stored under either sign's bit pattern, so both keys are looked up
          // with the same order.
          if (v->is_number_float() && key.order == 0.0) {
            // 0.0 and -0.0 are equal floats.
            for (const double zero : {0.0, -0.0}) {
              key.bits = std::bit_cast<std::uint64_t>(zero);
              if (const auto it = p->numbers.find(key); it != p->numbers.end()) {
                it->second.add_to(l.found);
              }
            }
          } else if (const auto it = p->numbers.find(key); it != p->numbers.end()) {
            it->second.add_to(l.found);
          }
          break;
        }
        case Json::value_t::string: {
          const std::string& s = v->get_ref<const std::string&>();
          // Strings longer than the index limit are kept only as slots, so they become residual
          // slots to evaluate.
          if (s.size() > index_.limits().max_string_bytes) {
            l.need(&p->long_strings);
          } else if (const auto it = p->strings.find(s); it != p->strings.end()) {
            it->second.add_to(l.found);
          }
          break;
        }
        default:  // arrays and objects equal only arrays and objects
          l.need(&p->other);
          break;
      }
    }
    return l;
  }

  static bool in_order(double v, double x, Order order) {
    switch (order) {
      case Order::kGt:
        return v > x;
      case Order::kGte:
        return v >= x;
      case Order::kLt:
        return v < x;
      case Order::kLte:
        return v <= x;
    }
    return false;
  }

  Lookup range(const PathIndex* p, const Json& operand, Order order) {
    Lookup l{SlotBitmap(bound_), {}};
    if (operand.is_number()) {
      // Integer and unsigned operands are compared as doubles.
      const double x = operand.get<double>();
      // A NaN bound orders nothing, so the lookup stays empty.
      if (std::isnan(x)) return l;
      const bool above = order == Order::kGt || order == Order::kGte;
      if (above) {
        // lower_bound skips keys ordered below x; in_order still tests each key, so $gt leaves out
        // the keys equal to x.
        auto it = p->numbers.lower_bound(NumberKey{x, 0, 0});
        for (; it != p->numbers.end(); ++it) {
          if (in_order(it->first.order, x, order)) it->second.add_to(l.found);
        }
      } else {
        for (auto it = p->numbers.begin(); it != p->numbers.end(); ++it) {
          // The walk relies on ascending keys: the first value failing the bound ends it.
          if (!in_order(it->first.order, x, order)) break;
          it->second.add_to(l.found);
        }
      }
      return l;
    }
    if (operand.is_string()) {
      const std::string& x = operand.get_ref<const std::string&>();
      const bool above = order == Order::kGt || order == Order::kGte;
      if (above) {
        for (auto it = p->strings.lower_bound(x); it != p->strings.end(); ++it) {
          const int c = it->first.compare(x);
          // Every key from lower_bound compares >= x, so only $gte takes an equal key: for x = "b"
          // and keys "b", "c", $gt adds only "c".
          if (order == Order::kGte || c > 0) it->second.add_to(l.found);
        }
      } else {
        for (auto it = p->strings.begin(); it != p->strings.end(); ++it) {
          const int c = it->first.compare(x);
          // Stops at the first key above x, or at x itself for $lt.
          if (c > 0 || (c == 0 && order == Order::kLt)) break;
          it->second.add_to(l.found);
        }
      }
      // Long strings are kept only as slots and could fall on either side of x, so all of them are
      // evaluated.
      l.need(&p->long_strings);
    }
    return l;  // any other operand orders nothing
  }

  Lookup contains(const PathIndex* p, const std::string& part) {
    Lookup l{SlotBitmap(bound_), {}};
    // Scans every distinct indexed string rather than the slots, so its cost grows with the number
    // of distinct values.
    for (const auto& [s, set] : p->strings) {
      if (s.find(part) != std::string::npos) set.add_to(l.found);
    }
    l.need(&p->long_strings);
    return l;
  }

  const MetadataStore& store_;
  const MetadataIndex& index_;
  std::size_t bound_;
  // Built by universe() on first use and reused by every negated condition.
  std::optional<SlotBitmap> universe_;
  // Holds no values; it answers paths the index can answer but has no PathIndex for.
  PathIndex empty_;
};

}  // namespace

PlannedSlots plan_filter(const MetadataStore& store, const PropertyMap& filter, std::size_t bound) {
  Planner planner(store, bound);
  Result r = planner.top(filter);
  // Read before draw takes r by move.
  const bool exact = r.exact;
  return PlannedSlots{planner.draw(std::move(r)), exact};
}

}  // namespace norvex::storage::engine::filter
