/*
 * Checks the metadata filter's semantics and validation, plus the vector scoring helpers. A table
 * drives metadata_matches_filter over pairs of filter and property JSON; further tests cover NaN
 * ordering, the nesting depth cap, and dotted-path lookup through `get_nested_json_field` and
 * `get_nested_field`. filter_problem must give the exact text for each kMalformed entry and
 * nothing for kWellFormed. Matching must reject every refused single-field operator object
 * whatever the field holds. score_vectors_with_metric is checked on fixed cases, and its batched
 * form must reproduce the single results bit for bit.
 */
#include "storage/engine/filter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "storage/engine/similarity.h"

namespace norvex::storage::engine::filter {
namespace {

// Only the top level becomes map entries; nested objects and arrays stay Json values inside them.
PropertyMap to_map(const char* json_text) {
  PropertyMap map;
  const Json object = parse_json(json_text);
  for (const auto& [key, value] : object.items()) map.emplace(key, value);
  return map;
}

// Each case gives a filter, the properties it is matched against and the expected verdict.
TEST(MetadataFilter, Table) {
  struct Case {
    const char* filter;
    const char* properties;
    bool expected;
  };
  const Case cases[] = {
      // The empty filter accepts everything, the empty properties map included.
      {R"({})", R"({})", true},
      {R"({})", R"({"a":1})", true},
      // Ranges accept either number form; strings and missing fields fail.
      {R"({"year":{"$gte":2020,"$lt":2023}})", R"({"year":2020})", true},
      {R"({"year":{"$gte":2020,"$lt":2023}})", R"({"year":2022.5})", true},
      {R"({"year":{"$gte":2020,"$lt":2023}})", R"({"year":2023})", false},
      {R"({"year":{"$gte":2020,"$lt":2023}})", R"({})", false},
      {R"({"year":{"$gte":2020,"$lt":2023}})", R"({"year":"2021"})", false},
      // Equality keeps the number form; ordering does not.
      {R"({"year":2020})", R"({"year":2020.0})", false},
      {R"({"year":2020})", R"({"year":2020})", true},
      {R"({"year":{"$gte":2020,"$lte":2020}})", R"({"year":2020.0})", true},
      {R"({"n":-1})", R"({"n":-1})", true},
      {R"({"n":{"$eq":-1}})", R"({"n":-1.0})", false},
      // Dotted paths descend into objects; a dotted top-level key cannot be addressed.
      {R"({"a.b":1})", R"({"a":{"b":1}})", true},
      {R"({"a.b":1})", R"({"a.b":1})", false},
      {R"({"a.b.c":true})", R"({"a":{"b":{"c":true}}})", true},
      {R"({"a.b":1})", R"({"a":[1]})", false},
      {R"({"a.":1})", R"({"a":{"":1}})", true},
      {R"({"a.":1})", R"({"a":1})", false},
      // Absent fields and membership.
      {R"({"tag":{"$nin":["x"]}})", R"({})", true},
      {R"({"tag":{"$nin":["x"]}})", R"({"tag":"x"})", false},
      {R"({"tag":{"$nin":["x"]}})", R"({"tag":"y"})", true},
      {R"({"tag":{"$ne":"x"}})", R"({})", true},
      {R"({"tag":{"$ne":"x"}})", R"({"tag":"x"})", false},
      {R"({"tag":{"$in":[]}})", R"({"tag":"x"})", false},
      {R"({"tag":{"$in":[]}})", R"({})", false},
      {R"({"tag":{"$in":["x","y"]}})", R"({"tag":"y"})", true},
      {R"({"tag":{"$in":[1]}})", R"({"tag":1.0})", false},
      {R"({"tag":{"$in":["x"]}})", R"({})", false},
      // Combinators.
      {R"({"$or":[]})", R"({"k":1})", false},
      {R"({"$and":[]})", R"({})", true},
      {R"({"$or":[1,{"k":1}]})", R"({"k":1})", true},
      {R"({"$or":[1,{"k":1}]})", R"({"k":2})", false},
      {R"({"$or":[1,2]})", R"({"k":1})", false},
      {R"({"$and":[{"k":1},{"j":2}]})", R"({"k":1,"j":2})", true},
      {R"({"$and":[{"k":1},{"j":2}]})", R"({"k":1,"j":3})", false},
      {R"({"$and":[{"k":1},1]})", R"({"k":1})", false},
      {R"({"$and":{"k":1}})", R"({"k":1})", false},
      {R"({"$or":{"k":1}})", R"({"k":1})", false},
      {R"({"$or":[{"$and":[{"k":1}]},{"k":2}]})", R"({"k":1})", true},
      // Unknown operators fail whatever their operand, even beside passing ones.
      {R"({"k":{"$regex":"x"}})", R"({"k":"x"})", false},
      {R"({"k":{"$eq":1,"$bogus":null}})", R"({"k":1})", false},
      {R"({"k":{"eq":1}})", R"({"k":1})", false},
      // Substring tests.
      {R"({"name":{"$contains":""}})", R"({"name":"abc"})", true},
      {R"({"name":{"$contains":""}})", R"({"name":""})", true},
      {R"({"name":{"$contains":""}})", R"({})", false},
      {R"({"name":{"$contains":""}})", R"({"name":5})", false},
      {R"({"name":{"$contains":"bc"}})", R"({"name":"abcd"})", true},
      {R"({"name":{"$contains":"x"}})", R"({"name":"abcd"})", false},
      // An empty condition object accepts present and absent fields alike.
      {R"({"k":{}})", R"({})", true},
      {R"({"k":{}})", R"({"k":[1]})", true},
      // A plain condition needs a present, structurally equal value.
      {R"({"k":null})", R"({})", false},
      {R"({"k":null})", R"({"k":null})", true},
      {R"({"k":[1,2]})", R"({"k":[1,2]})", true},
      {R"({"k":{"$eq":{"a":1}}})", R"({"k":{"a":1}})", true},
      {R"({"k":{"$eq":null}})", R"({})", false},
      // Existence.
      {R"({"k":{"$exists":true}})", R"({"k":null})", true},
      {R"({"k":{"$exists":true}})", R"({})", false},
      {R"({"k":{"$exists":false}})", R"({})", true},
      {R"({"k":{"$exists":false}})", R"({"k":0})", false},
      // String ordering is byte-wise; a prefix sorts first.
      {R"({"s":{"$gt":"ab"}})", R"({"s":"abc"})", true},
      {R"({"s":{"$lt":"ab"}})", R"({"s":"a"})", true},
      {R"({"s":{"$gt":"z"}})", R"({"s":"\u00e9"})", true},
      {R"({"s":{"$lte":"b"}})", R"({"s":"b"})", true},
      {R"({"s":{"$gte":"b"}})", R"({"s":"a"})", false},
      // Large integers order as doubles.
      {R"({"n":{"$gt":-1}})", R"({"n":18446744073709551615})", true},
      {R"({"n":{"$lt":0.5}})", R"({"n":-3})", true},
      // Operand type mismatches, one per operator.
      {R"({"k":{"$gt":"1"}})", R"({"k":2})", false},
      {R"({"k":{"$gte":1}})", R"({"k":"2"})", false},
      {R"({"k":{"$lt":true}})", R"({"k":false})", false},
      {R"({"k":{"$lte":[3]}})", R"({"k":[2]})", false},
      {R"({"k":{"$gt":null}})", R"({"k":null})", false},
      {R"({"k":{"$in":"abc"}})", R"({"k":"a"})", false},
      {R"({"k":{"$in":{"a":1}}})", R"({"k":1})", false},
      {R"({"k":{"$nin":"abc"}})", R"({"k":"z"})", false},
      {R"({"k":{"$nin":"abc"}})", R"({})", false},
      {R"({"k":{"$exists":1}})", R"({"k":1})", false},
      {R"({"k":{"$exists":"true"}})", R"({"k":1})", false},
      {R"({"k":{"$contains":1}})", R"({"k":"1"})", false},
      {R"({"k":{"$contains":"a"}})", R"({"k":["a"]})", false},
      {R"({"k":{"$eq":"1"}})", R"({"k":1})", false},
      {R"({"k":{"$ne":"1"}})", R"({"k":1})", true},
      {R"({"k":{"$ne":1}})", R"({"k":1.0})", true},
  };
  // Properties come first and the filter second; the failure message prints both texts.
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_matches_filter(to_map(c.properties), to_map(c.filter)), c.expected)
        << "filter " << c.filter << " on " << c.properties;
  }
}

// Under IEEE rules every comparison with NaN is false. So a NaN property and a NaN operand both
// fail all four ordering operators.
TEST(MetadataFilter, NanNeverOrders) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PropertyMap properties{{"x", Json(nan)}};
  for (const char* op : {"$gt", "$gte", "$lt", "$lte"}) {
    // Json{{op, 1}} builds the operator object {op: 1}.
    EXPECT_FALSE(metadata_matches_filter(properties, {{"x", Json{{op, 1}}}})) << op;
    EXPECT_FALSE(metadata_matches_filter({{"x", Json(1)}}, {{"x", Json{{op, nan}}}})) << op;
  }
}

// A filter nested past the depth cap fails instead of recursing without bound.
TEST(MetadataFilter, DeeplyNestedCombinatorsFail) {
  // Wraps {"k":1} in depth single-element "$and" lists, e.g. depth 2 gives
  // {"$and":[{"$and":[{"k":1}]}]}.
  auto nested = [](std::size_t depth) {
    Json inner = {{"k", 1}};
    for (std::size_t i = 0; i < depth; ++i) inner = Json{{"$and", Json::array({inner})}};
    PropertyMap filter;
    for (const auto& [key, value] : inner.items()) filter.emplace(key, value);
    return filter;
  };
  const PropertyMap properties{{"k", Json(1)}};
  // Exactly kMaxFilterDepth levels still match; one more fails.
  EXPECT_TRUE(metadata_matches_filter(properties, nested(kMaxFilterDepth)));
  EXPECT_FALSE(metadata_matches_filter(properties, nested(kMaxFilterDepth + 1)));
  EXPECT_FALSE(metadata_matches_filter(properties, nested(300)));
}

TEST(NestedField, PathsResolveThroughObjectsOnly) {
  const Json object = parse_json(R"({"a":{"b":{"c":3}},"x":1,"a.b":7})");
  ASSERT_NE(get_nested_json_field(object, "a.b.c"), nullptr);
  EXPECT_EQ(*get_nested_json_field(object, "a.b.c"), 3);
  // "x" holds 1, not an object, so the path stops with null.
  EXPECT_EQ(get_nested_json_field(object, "x.y"), nullptr);
  EXPECT_EQ(get_nested_json_field(object, "a.z"), nullptr);
  // A non-object root resolves nothing.
  EXPECT_EQ(get_nested_json_field(Json::array({1}), "a"), nullptr);
  ASSERT_NE(get_nested_json_field(object, "a.b"), nullptr);
  // "a.b" reaches the nested object {"c":3}, never the top-level key "a.b" holding 7.
  EXPECT_TRUE(get_nested_json_field(object, "a.b")->is_object());
  const PropertyMap properties = to_map(R"({"a":{"b":{"c":3}},"a.b":7})");
  EXPECT_EQ(*get_nested_field(properties, "a.b.c"), 3);
  EXPECT_TRUE(get_nested_field(properties, "a.b")->is_object());
  EXPECT_EQ(get_nested_field(properties, "missing"), nullptr);
  // The empty path resolves to null, not to the map itself.
  EXPECT_EQ(get_nested_field(properties, ""), nullptr);
}

// Filters the binding refuses, with the text that names what is wrong.
struct Malformed {
  const char* filter;
  const char* problem;
};
// Messages name operand types as dict, list, str, int, float, bool or None. Inside combinators
// they give the location as "$and[1].year" style paths.
const Malformed kMalformed[] = {
    // Operators outside the table, mistyped or unsupported, with or without the dollar.
    {R"({"year":{"$gtt":2020}})", "invalid filter: unknown operator '$gtt' at 'year'"},
    {R"({"k":{"$regex":"x"}})", "invalid filter: unknown operator '$regex' at 'k'"},
    {R"({"k":{"$eq":1,"$bogus":null}})", "invalid filter: unknown operator '$bogus' at 'k'"},
    {R"({"k":{"eq":1}})", "invalid filter: unknown operator 'eq' at 'k'"},
    {R"({"k":{"$and":[{"j":1}]}})", "invalid filter: unknown operator '$and' at 'k'"},
    {R"({"a.b":{"$not":{"$eq":1}}})", "invalid filter: unknown operator '$not' at 'a.b'"},
    // Combinators that are not non-empty lists.
    {R"({"$and":{"k":1}})", "invalid filter: '$and' takes a non-empty list of filters, got dict"},
    {R"({"$or":{"k":1}})", "invalid filter: '$or' takes a non-empty list of filters, got dict"},
    {R"({"$and":[]})",
     "invalid filter: '$and' takes a non-empty list of filters, got an empty list"},
    {R"({"$or":[]})", "invalid filter: '$or' takes a non-empty list of filters, got an empty list"},
    {R"({"$or":1})", "invalid filter: '$or' takes a non-empty list of filters, got int"},
    {R"({"$and":"k"})", "invalid filter: '$and' takes a non-empty list of filters, got str"},
    {R"({"$or":null})", "invalid filter: '$or' takes a non-empty list of filters, got None"},
    {R"({"$and":[{"k":1},1]})",
     "invalid filter: '$and' takes a list of filters, got int at index 1"},
    {R"({"$and":[[{"k":1}]]})",
     "invalid filter: '$and' takes a list of filters, got list at index 0"},
    {R"({"$or":[1,2]})",
     "invalid filter: '$or' takes a non-empty list of filters, got a list holding no filter"},
    // Operands of a type or arity the operator cannot interpret.
    {R"({"k":{"$gt":true}})", "invalid filter: '$gt' takes a number or a str, got bool at 'k'"},
    {R"({"k":{"$gte":null}})", "invalid filter: '$gte' takes a number or a str, got None at 'k'"},
    {R"({"k":{"$lt":[3]}})", "invalid filter: '$lt' takes a number or a str, got list at 'k'"},
    {R"({"k":{"$lte":{"a":1}}})",
     "invalid filter: '$lte' takes a number or a str, got dict at 'k'"},
    {R"({"k":{"$in":"abc"}})", "invalid filter: '$in' takes a list, got str at 'k'"},
    {R"({"k":{"$in":{"a":1}}})", "invalid filter: '$in' takes a list, got dict at 'k'"},
    {R"({"k":{"$nin":3}})", "invalid filter: '$nin' takes a list, got int at 'k'"},
    {R"({"k":{"$exists":1}})", "invalid filter: '$exists' takes a bool, got int at 'k'"},
    {R"({"k":{"$exists":"true"}})", "invalid filter: '$exists' takes a bool, got str at 'k'"},
    {R"({"k":{"$contains":1.5}})", "invalid filter: '$contains' takes a str, got float at 'k'"},
    {R"({"k":{"$contains":-1}})", "invalid filter: '$contains' takes a str, got int at 'k'"},
    // Faults below the top level say where they are.
    {R"({"$and":[{"k":1},{"year":{"$gtt":1}}]})",
     "invalid filter: unknown operator '$gtt' at '$and[1].year'"},
    {R"({"$or":[1,{"$and":{"k":1}}]})",
     "invalid filter: '$and' takes a non-empty list of filters, got dict at '$or[1]'"},
    {R"({"$or":[{"$or":[{"a":{"$in":2}}]}]})",
     "invalid filter: '$in' takes a list, got int at '$or[0].$or[0].a'"},
    {R"({"$and":[{"$or":[]}]})",
     "invalid filter: '$or' takes a non-empty list of filters, got an empty list at '$and[0]'"},
    // The first fault in byte order of the keys is the one named.
    {R"({"b":{"$x":1},"a":{"$y":1}})", "invalid filter: unknown operator '$y' at 'a'"},
    {R"({"k":{"$in":1,"$gt":null}})",
     "invalid filter: '$gt' takes a number or a str, got None at 'k'"},
};

// Well-formed filters of every operator and nesting, including ones that match nothing.
const char* const kWellFormed[] = {
    R"({})",
    R"({"k":1})",
    R"({"k":null})",
    R"({"k":[1,{"$gtt":1}]})",  // a plain condition is an equality, whatever it holds
    R"({"k":"$gtt"})",
    R"({"k":{}})",
    R"({"k":{"$eq":{"$gtt":1}}})",  // operands of $eq and $ne are values, not filters
    R"({"k":{"$ne":[]}})",
    R"({"k":{"$eq":null,"$ne":1}})",
    R"({"k":{"$gt":1,"$gte":-1,"$lt":1.5,"$lte":"z"}})",
    R"({"k":{"$gt":""}})",
    R"({"k":{"$in":[]}})",
    R"({"k":{"$in":[1,"a",null,[2],{"b":3}]}})",
    R"({"k":{"$nin":[]}})",
    R"({"k":{"$nin":["x"]}})",
    R"({"k":{"$exists":true}})",
    R"({"k":{"$exists":false}})",
    R"({"k":{"$contains":""}})",
    R"({"k":{"$contains":"ab"}})",
    R"({"a.b.c":{"$gte":2020,"$lt":2023}})",
    R"({"a.":1})",
    R"({"$gtt":1})",  // a top-level key that is not a combinator is a field path
    R"({"$nor":{"$gt":1}})",
    R"({"$and":[{"k":1}]})",
    R"({"$and":[{}]})",
    R"({"$or":[{}]})",
    R"({"$or":[{"k":1},{"j":{"$in":[2]}}]})",
    R"({"$or":[1,{"k":1}]})",  // non-filter elements of $or are skipped
    R"({"$or":[null,"x",{"k":1},[]]})",
    R"({"$and":[{"$or":[{"k":1},{"$and":[{"j":{"$exists":true}}]}]}],"m":{"$ne":2}})",
};

TEST(FilterProblem, MalformedFiltersAreNamed) {
  for (const auto& c : kMalformed) {
    // The text must match whole, including its "invalid filter: " prefix and location.
    EXPECT_EQ(filter_problem(to_map(c.filter)), std::optional<std::string>(c.problem))
        << "filter " << c.filter;
  }
}

TEST(FilterProblem, WellFormedFiltersPass) {
  for (const char* f : kWellFormed) {
    EXPECT_EQ(filter_problem(to_map(f)), std::nullopt) << "filter " << f;
  }
}

// A fault in one field's operator object is one that matching answers with "nothing", so
// refusing it takes no meaning away from any filter.
TEST(FilterProblem, RefusedOperatorObjectsMatchNothing) {
  // One value of each JSON kind: null, integers, a float, strings, a bool, an array and an object.
  const char* const values[] = {"null", "1",    "-1",  "1.5",       "\"a\"",
                                "\"\"", "true", "[1]", R"({"a":1})"};
  for (const auto& c : kMalformed) {
    const PropertyMap filter = to_map(c.filter);
    // Keeps only single-field entries whose value is an object; multi-field entries are skipped.
    if (filter.size() != 1 || !filter.begin()->second.is_object()) continue;
    const std::string& field = filter.begin()->first;
    // Combinator faults are skipped; matching handles those differently, e.g. "$and":[] matches.
    if (field == "$and" || field == "$or") continue;
    // An absent field must fail too, not only each present value.
    EXPECT_FALSE(metadata_matches_filter({}, filter)) << c.filter;
    for (const char* v : values) {
      const PropertyMap properties{{field, parse_json(v)}};
      EXPECT_FALSE(metadata_matches_filter(properties, filter)) << c.filter << " on " << v;
    }
  }
}

// The depth cap of matching is the depth cap of validation.
TEST(FilterProblem, NestingPastTheDepthCapIsNamed) {
  // The same nesting builder as the matching test, with the combinator as a parameter.
  auto nested = [](std::size_t depth, const char* combinator) {
    Json inner = {{"k", 1}};
    for (std::size_t i = 0; i < depth; ++i) inner = Json{{combinator, Json::array({inner})}};
    PropertyMap filter;
    for (const auto& [key, value] : inner.items()) filter.emplace(key, value);
    return filter;
  };
  for (const char* combinator : {"$and", "$or"}) {
    EXPECT_EQ(filter_problem(nested(kMaxFilterDepth, combinator)), std::nullopt) << combinator;
    const std::optional<std::string> problem =
        filter_problem(nested(kMaxFilterDepth + 1, combinator));
    ASSERT_TRUE(problem.has_value()) << combinator;
    // rfind with position 0 only succeeds at the start, so this checks that the message begins
    // with the prefix. The location after "at '" is not checked.
    EXPECT_EQ(
        problem->rfind("invalid filter: '$and' / '$or' nested deeper than 128 levels at '", 0), 0u)
        << *problem;
    EXPECT_TRUE(filter_problem(nested(300, combinator)).has_value()) << combinator;
  }
}

TEST(ScoreVectors, Table) {
  struct Case {
    DistanceMetric metric;
    std::vector<double> a;
    std::vector<double> b;
    double expected;
  };
  // Inner product and cosine walk the shorter length, e.g. {1,2,3}·{4} = 4. A zero or empty vector
  // gives cosine 0. L2 gives the negated distance, e.g. (0,0) to (3,4) gives -5, and ignores the
  // extra 100.
  const Case cases[] = {
      {DistanceMetric::kIp, {1, 2, 3}, {4, 5, 6}, 32.0},
      {DistanceMetric::kIp, {1, 2, 3}, {4}, 4.0},  // shorter length wins
      {DistanceMetric::kIp, {}, {1}, 0.0},
      {DistanceMetric::kCosine, {1, 0}, {0, 1}, 0.0},
      {DistanceMetric::kCosine, {3, 4}, {6, 8}, 1.0},
      {DistanceMetric::kCosine, {1, 0}, {-2, 0}, -1.0},
      {DistanceMetric::kCosine, {0, 0}, {1, 1}, 0.0},
      {DistanceMetric::kCosine, {1, 1}, {}, 0.0},
      {DistanceMetric::kL2, {0, 0}, {3, 4}, -5.0},
      {DistanceMetric::kL2, {1, 2}, {1, 2}, 0.0},
      {DistanceMetric::kL2, {1, 2, 100}, {1, 2}, 0.0},
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ allows a difference of up to 4 units in the last place.
    EXPECT_DOUBLE_EQ(score_vectors_with_metric(c.metric, c.a, c.b), c.expected)
        << metric_key(c.metric);
  }
}

TEST(ScoreVectors, ManyAtOnceGivesTheSameBitsAsOneAtATime) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal;
  const std::vector<double> a = [&] {
    std::vector<double> v(37);
    for (double& x : v) x = normal(rng);
    return v;
  }();
  std::vector<std::vector<double>> rows(9, std::vector<double>(37));
  for (auto& r : rows) {
    for (double& x : r) x = normal(rng);
  }
  // Row 3 has 20 entries, against 37 in a.
  rows[3].resize(20);       // a shorter vector: walked up to its length
  rows[5].assign(37, 0.0);  // cosine 0
  for (const DistanceMetric m :
       {DistanceMetric::kIp, DistanceMetric::kCosine, DistanceMetric::kL2}) {
    // Every prefix length from 0 to 9 rows, so the empty batch is covered too.
    for (std::size_t count = 0; count <= rows.size(); ++count) {
      // The spans view rows, which must outlive bs and must not be resized while they are in use.
      std::vector<std::span<const double>> bs(rows.begin(), rows.begin() + count);
      std::vector<double> out(count);
      score_vectors_with_metric_many(m, a, bs, out);
      for (std::size_t j = 0; j < count; ++j) {
        // The batched output j must have the same bits as scoring row j alone, for each metric and
        // prefix.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[j]),
                  std::bit_cast<std::uint64_t>(score_vectors_with_metric(m, a, rows[j])))
            << static_cast<int>(m) << " count " << count << " row " << j;
      }
    }
  }
}

}  // namespace
}  // namespace norvex::storage::engine::filter
