/*
 * Checks that the metadata filter planner selects exactly the slots plain evaluation selects.
 * Generator draws property maps and filters from a fixed seed, over a small set of keys and
 * values. planned runs plan_filter and, for a plan that is not exact, rechecks each candidate with
 * metadata_matches_filter, while evaluated tests every slot below the bound. The parameterised
 * test changes a MetadataStore through puts, removals, rekeying and reindexing under three
 * MetadataIndexLimits, comparing both after each round. Other tests cover exact plans for
 * indexable conditions, how MetadataIndex gives up paths past its limits, rebuilds over dense and
 * sparse slots, and SlotSet across its forms and remapping.
 */
#include "storage/engine/filter_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/engine/filter.h"
#include "test_util.h"

namespace norvex::storage::engine::filter {
namespace {

using norvex::testing::TempDir;

// Random metadata and filters over a few keys and values chosen to meet every corner of the
// filter's semantics: number forms (1, 1.0, -0.0, 0.0, big integers), bool against int, null,
// strings short and long, arrays, nested objects, dotted keys, absent fields.
class Generator {
 public:
  // All randomness comes from this one generator, so the seed fixes every draw in order.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Uniform in [0, n-1]; n must be at least 1, since n - 1 would wrap for 0.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  Json scalar() {
    // Fourteen outcomes: null, bools, small unsigned and negative integers, doubles, -0.0, halves
    // and a near-maximal unsigned value. They also include one-letter, three-letter, 41-byte and
    // non-ASCII-prefixed strings and the empty string. Case 13 falls to the default, giving an
    // unsigned value 0 to 2.
    switch (pick(14)) {
      case 0:
        return Json(nullptr);
      case 1:
        return Json(pick(2) == 0);
      case 2:
        return Json(static_cast<std::uint64_t>(pick(5)));
      case 3:
        return Json(-static_cast<std::int64_t>(pick(3)) - 1);
      case 4:
        return Json(static_cast<double>(pick(5)));
      case 5:
        return Json(-0.0);
      case 6:
        // pick(7) gives 0 to 6, so this yields -1.0, -0.5, 0.0, 0.5, 1.0, 1.5 or 2.0; 0.0 and 1.0
        // collide with the integer forms.
        return Json(static_cast<double>(pick(7)) / 2.0 - 1.0);
      case 7:
        return Json(std::numeric_limits<std::uint64_t>::max() - pick(2));
      case 8:
        return Json(std::string(1, static_cast<char>('a' + pick(4))));
      case 9:
        return Json(std::string("ab") + static_cast<char>('a' + pick(3)));
      case 10:
        return Json(std::string(40, static_cast<char>('a' + pick(2))) + std::to_string(pick(3)));
      case 11:
        return Json(std::string("\xc3\xa9") + static_cast<char>('a' + pick(2)));
      case 12:
        return Json("");
      default:
        return Json(static_cast<std::uint64_t>(pick(3)));
    }
  }

  Json value(int depth) {
    // At depth 0 only kinds 0 to 7 are drawn: a scalar (7 in 8) or an array, never an object,
    // which ends the nesting.
    const std::size_t kind = pick(depth > 0 ? 10 : 8);
    if (kind < 7) return scalar();
    if (kind == 7) {
      Json a = Json::array();
      // Arrays hold 0 to 2 scalars, never nested values.
      for (std::size_t i = pick(3); i > 0; --i) a.push_back(scalar());
      return a;
    }
    Json o = Json::object();
    // A repeated key overwrites, so an object may end up with fewer members than drawn.
    for (std::size_t i = pick(3); i > 0; --i) o[key()] = value(depth - 1);
    return o;
  }

  std::string key() {
    static const char* const kKeys[] = {"a", "b", "c", "d", "x.y", ""};
    // Four times in five one of a to d; otherwise the dotted key "x.y" or the empty key, neither
    // of which a dotted path can reach as a top-level key.
    return kKeys[pick(5) == 0 ? 4 + pick(2) : pick(4)];
  }

  std::string path() {
    // Paths include some no generated key yields in full: a trailing dot, a path into the dotted
    // key, the empty path, and one five levels deep.
    static const char* const kPaths[] = {"a",     "b",   "c", "d", "a.a", "a.b",      "b.c",
                                         "c.a.b", "x.y", "x", "",  "a.",  "a.b.c.d.a"};
    return kPaths[pick(std::size(kPaths))];
  }

  PropertyMap properties() {
    PropertyMap p;
    // Zero to three top-level fields, each value nested at most two levels.
    for (std::size_t i = pick(4); i > 0; --i) p[key()] = value(2);
    return p;
  }

  Json operand(const std::string& op) {
    if (op == "$in" || op == "$nin") {
      // One time in eight the list operators get a scalar operand, a filter matching treats as
      // malformed.
      if (pick(8) == 0) return scalar();  // malformed
      Json a = Json::array();
      for (std::size_t i = pick(4); i > 0; --i) a.push_back(pick(6) == 0 ? value(1) : scalar());
      return a;
    }
    // Mostly a bool, but one time in six a scalar, which may be a non-bool.
    if (op == "$exists") return pick(6) == 0 ? scalar() : Json(pick(2) == 0);
    if (op == "$contains") {
      if (pick(6) == 0) return scalar();
      static const char* const kParts[] = {"", "a", "b", "ab", "aa", "\xc3\xa9", "1"};
      return Json(kParts[pick(std::size(kParts))]);
    }
    // The remaining operators, "$bad" included, get a nested value one time in five, otherwise a
    // scalar.
    return pick(5) == 0 ? value(1) : scalar();
  }

  Json condition() {
    static const char* const kOps[] = {"$eq", "$ne",  "$gt",     "$gte",      "$lt", "$lte",
                                       "$in", "$nin", "$exists", "$contains", "$bad"};
    // One condition in four is a plain equality value. The rest are operator objects with 0 to 2
    // operators, so an empty one can occur.
    if (pick(4) == 0) return pick(5) == 0 ? value(1) : scalar();  // equality
    Json c = Json::object();
    for (std::size_t i = pick(3); i > 0; --i) {
      // About one time in ten the unknown "$bad"; otherwise an index 0 to 9 from a second draw.
      const std::string op = kOps[pick(10) == 0 ? 10 : pick(10)];
      c[op] = operand(op);
    }
    return c;
  }

  Json filter_object(int depth) {
    Json f = Json::object();
    for (std::size_t i = pick(3); i > 0; --i) {
      // Kinds 0 to 5 give field conditions, 6 "$and" and 7 "$or". Combinators are drawn only while
      // depth remains.
      const std::size_t kind = pick(depth > 0 ? 8 : 6);
      if (kind >= 6) {
        Json list = Json::array();
        for (std::size_t j = pick(3); j > 0; --j) {
          list.push_back(pick(10) == 0 ? scalar() : filter_object(depth - 1));
        }
        // One time in twelve the combinator's operand is a scalar instead of a list; list elements
        // are scalars one time in ten.
        f[kind == 6 ? "$and" : "$or"] = pick(12) == 0 ? scalar() : list;
      } else {
        f[path()] = condition();
      }
    }
    return f;
  }

  PropertyMap filter() {
    PropertyMap out;
    const Json object = filter_object(2);
    // Combinators and field paths both become top-level entries of the PropertyMap that matching
    // takes.
    for (const auto& [key, value] : object.items()) out.emplace(key, value);
    return out;
  }

 private:
  std::mt19937 rng_;
};

// What the planner selects, its open members evaluated as the engine does.
std::vector<std::uint32_t> planned(const MetadataStore& store, const PropertyMap& filter,
                                   std::size_t bound) {
  // A plan that is not exact gives candidates only. Each is re-evaluated against its stored
  // properties, and a slot with no entry is dropped.
  const PlannedSlots plan = plan_filter(store, filter, bound);
  std::vector<std::uint32_t> out;
  // Comparing with evaluated's ascending list means the plan has to visit slots in ascending order
  // and none at or past the bound.
  plan.slots.for_each([&](std::uint32_t slot) {
    if (!plan.exact) {
      const auto it = store.entries().find(slot);
      if (it == store.entries().end() || !metadata_matches_filter(it->second.properties, filter)) {
        return;
      }
    }
    out.push_back(slot);
  });
  return out;
}

// The reference: every slot below the bound with an entry that matches, in ascending order.
std::vector<std::uint32_t> evaluated(const MetadataStore& store, const PropertyMap& filter,
                                     std::size_t bound) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t slot = 0; slot < bound; ++slot) {
    const auto it = store.entries().find(slot);
    if (it != store.entries().end() && metadata_matches_filter(it->second.properties, filter)) {
      out.push_back(slot);
    }
  }
  return out;
}

struct LimitsCase {
  // Becomes the suffix of the test name through the naming lambda of the instantiation.
  const char* name;
  MetadataIndexLimits limits;
};

class FilterPlanAgrees : public ::testing::TestWithParam<LimitsCase> {};

// The planner's slots equal the evaluator's for random metadata and filters, through puts,
// replacements, removals and renumbering, under the default bounds and under bounds so tight
// that paths die, overflow and values fall back to evaluation.
TEST_P(FilterPlanAgrees, WithEvaluatorThroughChanges) {
  TempDir dir;
  MetadataStore store = MetadataStore::open(dir.file("metadata.bin"));
  // The index is rebuilt under this case's limits before anything is stored.
  store.reindex(GetParam().limits);
  Generator gen(1234);
  constexpr std::uint32_t kSlots = 300;
  // Starts at 300 and shrinks after each compaction; later puts and queries use the current value.
  std::uint32_t bound = kSlots;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 60; ++i) {
      // Puts may replace existing metadata, and one in six draws removes a slot, possibly one
      // never filled.
      const auto slot = static_cast<std::uint32_t>(gen.pick(bound));
      if (gen.pick(6) == 0) {
        store.remove(slot);
      } else {
        store.put(slot, VectorMetadata{gen.properties(), std::nullopt});
      }
    }
    // Rounds 3, 7 and 11 compact; rounds 5 and 11 below also reindex.
    if (round % 4 == 3) {
      // Compaction: drop some slots, keep the order of the rest.
      std::unordered_map<std::uint32_t, std::uint32_t> old_to_new;
      std::uint32_t next = 0;
      for (std::uint32_t s = 0; s < bound; ++s) {
        // Each slot is kept with chance 4 in 5 and numbered densely in the old order; slots left
        // out of the map are dropped, empty ones included.
        if (gen.pick(5) != 0) old_to_new.emplace(s, next++);
      }
      store.rekey(old_to_new);
      // The floor of 1 keeps pick(bound) valid if every slot was dropped.
      bound = std::max<std::uint32_t>(next, 1);
    }
    if (round % 6 == 5) store.reindex(GetParam().limits);  // as a reopen builds it
    for (int q = 0; q < 150; ++q) {
      const PropertyMap filter = gen.filter();
      // Every third query uses a bound a quarter lower, e.g. 300 becomes 225, so stored slots at
      // or past it must be left out.
      const std::size_t query_bound = bound - (q % 3 == 0 ? bound / 4 : 0);
      ASSERT_EQ(planned(store, filter, query_bound), evaluated(store, filter, query_bound))
          << "filter " << Json(filter).dump() << " round " << round;
    }
  }
}

// Default uses the default limits, Tight small ones on every axis, and NoPaths allows zero indexed
// paths.
INSTANTIATE_TEST_SUITE_P(Bounds, FilterPlanAgrees,
                         ::testing::Values(LimitsCase{"Default", {}},
                                           LimitsCase{"Tight",
                                                      {/*max_paths=*/5, /*max_depth=*/2,
                                                       /*max_distinct=*/6, /*max_string_bytes=*/2}},
                                           LimitsCase{"NoPaths", {0, 4, 1 << 16, 128}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Conditions answered from the indexes alone leave nothing to evaluate.
TEST(FilterPlan, IndexedConditionsAreExact) {
  TempDir dir;
  MetadataStore store = MetadataStore::open(dir.file("metadata.bin"));
  // 1000 slots: g takes 100 values, year 35 (1990 to 2024), name 7, and tags is the same array
  // everywhere.
  for (std::uint32_t s = 0; s < 1000; ++s) {
    PropertyMap p;
    p["g"] = Json(std::uint64_t{s % 100});
    p["year"] = Json(std::uint64_t{1990 + s % 35});
    p["name"] = Json("n" + std::to_string(s % 7));
    p["tags"] = Json::array({"x", "y"});
    store.put(s, VectorMetadata{p, std::nullopt});
  }
  const char* const filters[] = {
      R"({"g":7})",
      R"({"g":{"$in":[1,2,3]}})",
      R"({"year":{"$gte":2000,"$lt":2010}})",
      R"({"$or":[{"g":1},{"name":{"$contains":"3"}}]})",
      R"({"g":{"$ne":5},"tags":{"$exists":true}})",
      R"({"name":{"$nin":["n1","n2"]}})",
  };
  for (const char* text : filters) {
    PropertyMap filter;
    const Json object = parse_json(text);
    for (const auto& [k, v] : object.items()) filter.emplace(k, v);
    const PlannedSlots plan = plan_filter(store, filter, 1000);
    // An exact plan needs no evaluation; the comparison below still checks that its slots are
    // right.
    EXPECT_TRUE(plan.exact) << text;
    EXPECT_EQ(planned(store, filter, 1000), evaluated(store, filter, 1000)) << text;
  }
}

// With room for two paths and three distinct values, the five puts give "many" the values 0 to 4
// while "few" always holds true.
TEST(MetadataIndex, DeadAndOverflowedPathsAreNotAnswered) {
  MetadataIndexLimits limits;
  limits.max_paths = 2;
  limits.max_distinct = 3;
  MetadataIndex index(limits);
  for (std::uint32_t s = 0; s < 5; ++s) {
    PropertyMap p;
    p["many"] = Json(std::uint64_t{s});  // a fourth distinct value kills the path
    p["few"] = Json(true);
    index.add(s, p);
  }
  EXPECT_FALSE(index.answers("many"));
  EXPECT_TRUE(index.answers("few"));
  // While path room remains, a path no slot has held can be answered: it selects nothing.
  EXPECT_TRUE(index.answers("never_seen"));
  PropertyMap extra;
  extra["third"] = Json(1);
  index.add(9, extra);  // a third path is refused
  EXPECT_FALSE(index.answers("third"));
  // Once a path has been refused, an unseen path is no longer answered either.
  EXPECT_FALSE(index.answers("never_seen"));
  EXPECT_TRUE(index.answers("few"));
  // Depth is left at its default limit; only paths and distinct values were tightened.
  EXPECT_FALSE(index.answers("few.a.b.c.d"));  // deeper than max_depth
  // Only "few" counts: the dead "many" and the refused "third" do not.
  EXPECT_EQ(index.indexed_paths(), 1u);
}

// An index rebuilt over many records (built in pieces) answers as evaluation does, whether
// the slots are dense (placed by slot) or sparse (sorted).
TEST(MetadataIndex, RebuildOverDenseAndSparseSlotsAnswersAsEvaluation) {
  // Stride 1 gives dense slots 0 to 16999; stride 5000 spreads them up to 84,995,000.
  for (const std::uint32_t stride : {1u, 5000u}) {
    TempDir dir;
    MetadataStore store = MetadataStore::open(dir.file("metadata.bin"));
    Generator gen(77);
    constexpr std::uint32_t kRecords = 17000;
    for (std::uint32_t i = 0; i < kRecords; ++i) {
      // 7919 shares no factor with 17000 (2^3 * 5^3 * 17), so i * 7919 % 17000 runs through every
      // value below 17000 exactly once. The product stays below 2^32.
      const std::uint32_t slot = (i * 7919u) % kRecords * stride;  // out of order
      store.put(slot, VectorMetadata{gen.properties(), std::nullopt});
    }
    // Empty braces rebuild with the default limits over all stored entries.
    store.reindex({});
    for (int q = 0; q < 40; ++q) {
      const PropertyMap filter = gen.filter();
      std::vector<std::uint32_t> want;
      for (const auto& [slot, metadata] : store.entries()) {
        if (metadata_matches_filter(metadata.properties, filter)) want.push_back(slot);
      }
      // The order of entries() is not relied on: the expected list is sorted to match planned's
      // ascending order.
      std::sort(want.begin(), want.end());
      // One past the largest slot, 16999 * stride, so every stored slot is inside the bound.
      const std::size_t bound = std::size_t{kRecords} * stride;
      ASSERT_EQ(planned(store, filter, bound), want)
          << "stride " << stride << " filter " << Json(filter).dump();
    }
  }
}

// A posting switches between its array and bitmap forms and keeps its members either way.
TEST(SlotSet, KeepsMembersAcrossForms) {
  // 2000 even slots go in, every multiple of 4 comes out, and a far slot 2^30 is added. Inserting
  // or erasing a slot that is already present or absent returns false.
  SlotSet set;
  std::vector<std::uint32_t> expected;
  for (std::uint32_t s = 0; s < 4000; s += 2) {
    ASSERT_TRUE(set.insert(s));
    expected.push_back(s);
  }
  EXPECT_FALSE(set.insert(10));
  for (std::uint32_t s = 0; s < 4000; s += 4) ASSERT_TRUE(set.erase(s));
  EXPECT_FALSE(set.erase(0));
  std::erase_if(expected, [](std::uint32_t s) { return s % 4 == 0; });
  ASSERT_TRUE(set.insert(1u << 30));  // far away: the set does not become a huge bitmap
  expected.push_back(1u << 30);
  std::vector<std::uint32_t> got;
  set.for_each([&](std::uint32_t s) { got.push_back(s); });
  EXPECT_EQ(got, expected);
  EXPECT_EQ(set.size(), expected.size());
  // A bitmap reaching slot 2^30 would need 128 MiB, so staying under 64 KiB shows the set does not
  // cover that range with bits.
  EXPECT_LT(set.memory_bytes(), 64u * 1024);
  // Slots 2 mod 8 are dropped and the rest halved: 2 and 10 go, 6 becomes 3, 14 becomes 7, and
  // 2^30 becomes 2^29. Halving keeps the order.
  set.remap([](std::uint32_t s) { return s % 8 == 2 ? SlotSet::kDropped : s / 2; });
  got.clear();
  set.for_each([&](std::uint32_t s) { got.push_back(s); });
  std::vector<std::uint32_t> remapped;
  for (const std::uint32_t s : expected) {
    if (s % 8 != 2) remapped.push_back(s / 2);
  }
  EXPECT_EQ(got, remapped);
}

}  // namespace
}  // namespace norvex::storage::engine::filter
