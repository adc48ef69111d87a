/*
 * Checks the JSON layer used by the rest of the program. json_equal treats the number form
 * (non-negative integer, negative integer, fraction) as part of a value, so 1 and 1.0 differ.
 * parse_json takes an optional path predicate that makes chosen objects refuse duplicate keys,
 * bounds nesting by kMaxJsonDepth, and throws Error on bad text or bad UTF-8. PropertyMap is
 * checked as a sorted unique-key map, and require_field is checked to name the absent key.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace norvex {
namespace {

TEST(Json, EqualityDistinguishesNumberForms) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Each row pairs two texts with whether they must compare equal; mixed types such as true and 1,
  // or {} and [], never match.
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"2.5", "2.5", true},
      {"null", "null", true},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"{\"a\":1}", "{\"a\":1}", true},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {"\"x\"", "\"x\"", true},
      {"true", "1", false},
      {"{}", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(parse_json(c.a), parse_json(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // A non-negative integer held as a signed value is the same form as one parsed from text.
  EXPECT_TRUE(json_equal(Json(std::int64_t{5}), parse_json("5")));
  // A negative integer stays in its own form even when it is built from int64 instead of being
  // parsed.
  EXPECT_EQ(number_form(Json(std::int64_t{-5})), NumberForm::kNegative);
}

TEST(Json, StrictObjectsRefuseDuplicateKeys) {
  // The predicate gets the key path of the object being parsed; only the empty path, the top-level
  // object, is strict.
  auto top_only = [](const std::vector<std::string>& path) { return path.empty(); };
  try {
    parse_json(R"({"a":1,"a":2})", top_only);
    // Reached only if the parse did not throw.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "duplicate field `a`");
  }
  // A free-form nested map keeps the last value.
  const Json j = parse_json(R"({"p":{"k":1,"k":2}})", top_only);
  EXPECT_EQ(j["p"]["k"], 2);
  // Without a predicate nothing is strict.
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})")["a"], 2);
}

TEST(Json, RefusesDeepNestingAndBadText) {
  // One level past the limit must throw.
  std::string deep(kMaxJsonDepth + 1, '[');
  deep += std::string(kMaxJsonDepth + 1, ']');
  EXPECT_THROW(parse_json(deep), Error);
  std::string ok(kMaxJsonDepth - 1, '[');
  ok += std::string(kMaxJsonDepth - 1, ']');
  // json_depth counts one per nested array, so kMaxJsonDepth - 1 brackets report kMaxJsonDepth -
  // 1.
  EXPECT_EQ(json_depth(parse_json(ok)), kMaxJsonDepth - 1);
  EXPECT_THROW(parse_json("{"), Error);
  EXPECT_THROW(parse_json("\"\xC3\x28\""), Error);  // ill-formed UTF-8
}

TEST(Json, PropertyMapKeepsKeysSortedAndUnique) {
  PropertyMap m{{"b", 2}, {"a", 1}, {"b", 3}};  // a repeated key keeps its first value
  m.emplace("c", 4);
  m["aa"] = "x";
  // An existing key refuses emplace and keeps 1.
  EXPECT_FALSE(m.emplace("a", 9).second);
  // Unlike emplace, this replaces 4 with 5.
  m.insert_or_assign("c", 5);
  std::vector<std::string> keys;
  for (const auto& [key, value] : m) keys.push_back(key);
  // Iteration follows string order, so "aa" falls between "a" and "b".
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "aa", "b", "c"}));
  EXPECT_EQ(m.at("a"), 1);
  EXPECT_EQ(m.at("b"), 2);
  EXPECT_EQ(m.at("c"), 5);
  EXPECT_EQ(m.find("zz"), m.end());
  EXPECT_THROW((void)m.at("zz"), std::out_of_range);
  EXPECT_EQ(m.erase("aa"), 1u);
  EXPECT_EQ(m.erase("aa"), 0u);
  // Equality ignores the order in which the entries were given.
  EXPECT_EQ(m, (PropertyMap{{"c", 5}, {"b", 2}, {"a", 1}}));
  // from_items keeps the first of the repeated "a" values, as the initializer list does.
  EXPECT_EQ(PropertyMap::from_items({{"c", 5}, {"a", 1}, {"b", 2}, {"a", 7}}), m);
}

TEST(Json, RequireFieldNamesTheMissingKey) {
  try {
    require_field(parse_json(R"({"a":1})"), "seed");
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "missing field `seed`");
  }
}

}  // namespace
}  // namespace norvex
