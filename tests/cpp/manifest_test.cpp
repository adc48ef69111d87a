/*
 * Checks the manifest JSON and the graph id list. Manifest::encode writes the keys in a fixed
 * order with two-space indentation. Manifest::decode fills optional keys with defaults and accepts
 * unknown keys, but refuses duplicates, wrong types, unknown enum names and out-of-range numbers
 * with an Error. save and load work on a local file, while persist_manifest and save_index_ids
 * also place a copy under a StorageBackend, and a missing id file loads as an empty list.
 * expect_clean_failures feeds a decoder every prefix and many single-byte corruptions of valid
 * text, and lets only Error escape.
 */
#include "storage/manifest.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/error.h"
#include "common/file_util.h"
#include "storage/backend.h"
#include "test_util.h"

namespace norvex::storage {
namespace {

using norvex::testing::error_of;
using norvex::testing::TempDir;

// Holds only the six required keys.
const char* const kRequiredOnly =
    R"({"version": 2, "d": 64, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "/db"})";

// Leaves index_state and quantizer unset and fast_mode and normalize at their defaults.
Manifest fresh_manifest() {
  Manifest m;
  m.version = 2;
  m.d = 128;
  m.b = 4;
  m.seed = 42;
  m.vector_count = 0;
  m.storage_uri = "/tmp/db";
  m.metric = DistanceMetric::kCosine;
  m.rerank_enabled = true;
  m.rerank_precision = RerankPrecision::kF16;
  return m;
}

TEST(Manifest, FreshManifestText) {
  // index_state is written as null when absent.
  EXPECT_EQ(fresh_manifest().encode(),
            "{\n"
            "  \"version\": 2,\n"
            "  \"d\": 128,\n"
            "  \"b\": 4,\n"
            "  \"seed\": 42,\n"
            "  \"vector_count\": 0,\n"
            "  \"storage_uri\": \"/tmp/db\",\n"
            "  \"metric\": \"cosine\",\n"
            "  \"index_state\": null,\n"
            "  \"fast_mode\": false,\n"
            "  \"rerank_enabled\": true,\n"
            "  \"rerank_precision\": \"f16\",\n"
            "  \"normalize\": false\n"
            "}");
}

TEST(Manifest, IndexStateTextAndRoundTrip) {
  Manifest m = fresh_manifest();
  // In text order: max_degree, ef_construction, search_list_size, alpha, indexed_nodes.
  m.index_state = IndexState{32, 200, 64, 1.2, 1000};
  m.quantizer = Json::object();  // accepted on read, never written
  const std::string text = m.encode();
  EXPECT_NE(text.find("  \"index_state\": {\n"
                      "    \"max_degree\": 32,\n"
                      "    \"ef_construction\": 200,\n"
                      "    \"search_list_size\": 64,\n"
                      "    \"alpha\": 1.2,\n"
                      "    \"indexed_nodes\": 1000\n"
                      "  },\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("quantizer"), std::string::npos);
  m.index_state->alpha = 1.0;
  // A whole alpha is written as 1.0, so it reads back as a fraction and not an integer.
  EXPECT_NE(m.encode().find("\"alpha\": 1.0,"), std::string::npos);

  const Manifest back = Manifest::decode(m.encode());
  EXPECT_EQ(back.index_state, m.index_state);
  EXPECT_EQ(back.metric, DistanceMetric::kCosine);
  EXPECT_EQ(back.rerank_precision, RerankPrecision::kF16);
  EXPECT_FALSE(back.quantizer.has_value());
  // Encoding the decoded value reproduces the text, since the quantizer is neither written nor
  // read back.
  EXPECT_EQ(back.encode(), m.encode());
}

// The key appears only for a kept index; the text above (without it) reads as not kept.
TEST(Manifest, KeepOnWriteIsWrittenOnlyWhenSet) {
  Manifest m = fresh_manifest();
  m.index_state = IndexState{32, 200, 64, 1.2, 1000};
  EXPECT_EQ(m.encode().find("keep_on_write"), std::string::npos);
  // Text without the key decodes as not kept.
  EXPECT_FALSE(Manifest::decode(m.encode()).index_state->keep_on_write);
  m.index_state->keep_on_write = true;
  const std::string text = m.encode();
  EXPECT_NE(text.find("    \"indexed_nodes\": 1000,\n    \"keep_on_write\": true\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Manifest::decode(text).index_state, m.index_state);
}

TEST(Manifest, RequiredKeysAloneLoadWithDefaults) {
  const Manifest m = Manifest::decode(kRequiredOnly);
  EXPECT_EQ(m.version, 2u);
  EXPECT_EQ(m.d, 64u);
  EXPECT_EQ(m.b, 4u);
  EXPECT_EQ(m.seed, 42u);
  EXPECT_EQ(m.storage_uri, "/db");
  // Defaults: metric kIp, rerank enabled, rerank precision kDisabled.
  EXPECT_EQ(m.metric, DistanceMetric::kIp);
  EXPECT_FALSE(m.index_state.has_value());
  EXPECT_FALSE(m.fast_mode);
  EXPECT_TRUE(m.rerank_enabled);
  EXPECT_EQ(m.rerank_precision, RerankPrecision::kDisabled);
  EXPECT_FALSE(m.normalize);
  EXPECT_FALSE(m.quantizer.has_value());
}

TEST(Manifest, AcceptsUnknownKeysAQuantizerAndADefaultedEfConstruction) {
  // Version 1 is accepted, unknown keys may hold any value, and index_state may omit
  // ef_construction.
  const Manifest m = Manifest::decode(
      R"({"version": 1, "d": 8, "b": 3, "seed": 1, "vector_count": 5, "storage_uri": "x",
          "future": [1, {"a": 2}], "quantizer": {"d": 8, "anything": true},
          "index_state": {"max_degree": 16, "search_list_size": 50, "alpha": 1,
                          "indexed_nodes": 5, "extra": null}})");
  ASSERT_TRUE(m.index_state.has_value());
  // The missing ef_construction becomes 200.
  EXPECT_EQ(m.index_state->ef_construction, 200u);
  // An integer alpha reads as the double 1.0.
  EXPECT_EQ(m.index_state->alpha, 1.0);
  ASSERT_TRUE(m.quantizer.has_value());
  EXPECT_EQ((*m.quantizer)["d"], 8);
}

TEST(Manifest, RefusesMalformedManifests) {
  const std::string base =
      R"("version": 2, "d": 64, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "/db")";
  // Leaves out indexed_nodes; one case below relies on that to trigger the missing-field error,
  // another appends a second alpha.
  const std::string state = R"("max_degree": 1, "search_list_size": 2, "alpha": 1.5)";
  struct Case {
    std::string text;
    std::string error;  // exact text, or a fragment when `fragment` is set
    bool fragment = false;
  };
  // Duplicates are refused inside index_state as well as at the top level; 4294967296 is one past
  // the largest 32-bit unsigned value. The last two rows use an empty fragment, which find always
  // matches, so they only require some error.
  const Case cases[] = {
      {R"({"version": 2, "d": 64, "b": 4, "vector_count": 0, "storage_uri": "/db"})",
       "missing field `seed`"},
      {"{" + base + R"(, "d": 65})", "duplicate field `d`"},
      {"{" + base + R"(, "index_state": {)" + state + R"(, "alpha": 2, "indexed_nodes": 3}})",
       "duplicate field `alpha`"},
      {"{" + base + R"(, "index_state": {)" + state + "}}", "missing field `indexed_nodes`"},
      {"{" + base + R"(, "metric": "dot"})", "unknown variant `dot`", true},
      {"{" + base + R"(, "rerank_precision": "f64"})", "unknown variant `f64`", true},
      {"{" + base + R"(, "metric": 1})", "metric", true},
      {"{" + base + R"(, "fast_mode": "yes"})", "fast_mode", true},
      {"{" + base + R"(, "normalize": null})", "normalize", true},
      {"{" + base + R"(, "quantizer": [1]})", "quantizer", true},
      {"{" + base + R"(, "index_state": 3})", "index_state", true},
      {R"({"version": 2, "d": -1, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "/db"})",
       "`d`", true},
      {R"({"version": 2, "d": 1.5, "b": 4, "seed": 42, "vector_count": 0, "storage_uri": "/"})",
       "`d`", true},
      {R"({"version": 4294967296, "d": 1, "b": 4, "seed": 1, "vector_count": 0,
           "storage_uri": "/"})",
       "`version`", true},
      {R"({"version": 2, "d": 1, "b": 4, "seed": 1, "vector_count": 0, "storage_uri": 7})",
       "`storage_uri`", true},
      {"[]", "expected a manifest object", true},
      {"", "", true},
      {"{" + base, "", true},
  };
  for (const Case& c : cases) {
    const std::string error = error_of([&] { Manifest::decode(c.text); });
    // error_of yields "<no error>" when nothing was thrown.
    ASSERT_NE(error, "<no error>") << c.text;
    if (c.fragment) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

TEST(Manifest, SaveReplacesTheFileAndPersistMirrorsIt) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.file("remote"));
  Manifest m = fresh_manifest();
  m.save(tmp.file("manifest.json"));
  EXPECT_EQ(Manifest::load(tmp.file("manifest.json")).encode(), m.encode());
  m.vector_count = 7;
  // Writes the local manifest under tmp.path() and the copy under the backend's remote directory.
  persist_manifest(m, tmp.path(), *backend);
  EXPECT_EQ(Manifest::load(tmp.file("manifest.json")).vector_count, 7u);
  EXPECT_EQ(read_file(tmp.file("remote/manifest.json")), read_file(tmp.file("manifest.json")));
  // No temporary file is left behind after the replace.
  EXPECT_FALSE(path_exists(tmp.file("manifest.json.tmp")));
  EXPECT_NE(error_of([&] { Manifest::load(tmp.file("missing.json")); }).find("No such file"),
            std::string::npos);
}

TEST(IndexIds, Text) {
  // Entries go one per line with two-space indent, an empty list is "[]", and the largest 32-bit
  // value is written in full.
  EXPECT_EQ(serialize_index_ids({3, 7}), "[\n  3,\n  7\n]");
  EXPECT_EQ(serialize_index_ids({}), "[]");
  EXPECT_EQ(serialize_index_ids({4294967295u}), "[\n  4294967295\n]");
}

TEST(IndexIds, SaveLoadAndMissingFile) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.file("remote"));
  // A missing graph_ids.json means no ids.
  EXPECT_TRUE(load_index_ids(tmp.path()).empty());
  save_index_ids({3, 7, 0}, tmp.path(), *backend);
  EXPECT_EQ(load_index_ids(tmp.path()), (std::vector<std::uint32_t>{3, 7, 0}));
  EXPECT_EQ(read_file(tmp.file("remote/graph_ids.json")), read_file(tmp.file("graph_ids.json")));
  // Saving an empty list must load back as empty rather than as a missing file.
  save_index_ids({}, tmp.path(), *backend);
  EXPECT_TRUE(load_index_ids(tmp.path()).empty());

  // Each bad text is refused: a negative id, one too large for 32 bits, a fraction, a non-array, a
  // string, truncated text and empty text.
  for (const char* bad : {"[1, -1]", "[4294967296]", "[1.0]", "{}", "[\"1\"]", "[1,", ""}) {
    write_file(tmp.file("graph_ids.json"), as_bytes(bad));
    EXPECT_THROW(load_index_ids(tmp.path()), Error) << bad;
  }
}

// Every prefix and every single-byte corruption either decodes or fails with an Error.
void expect_clean_failures(const std::string& good,
                           const std::function<void(std::string_view)>& decode) {
  // Only Error is swallowed; any other exception escapes to the test framework and fails the test.
  auto attempt = [&](std::string_view text) {
    try {
      decode(text);
    } catch (const Error&) {
    }
  };
  // Covers every proper prefix, starting with the empty string.
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    attempt(std::string_view(good).substr(0, cut));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Masks flip the lowest bit, the ASCII case bit, the top bit, or all eight bits.
    for (const unsigned char mask : {0x01, 0x20, 0x80, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(static_cast<unsigned char>(bad[i]) ^ mask);
      attempt(bad);
    }
  }
}

TEST(Manifest, DamagedTextDecodesOrFailsCleanly) {
  Manifest m = fresh_manifest();
  m.index_state = IndexState{32, 200, 64, 1.2, 1000};
  // The decoded value is encoded again, so a damaged text that decodes must still yield a value
  // that encodes.
  expect_clean_failures(m.encode(), [](std::string_view text) {
    const Manifest back = Manifest::decode(text);
    back.encode();
  });
}

TEST(IndexIds, DamagedTextDecodesOrFailsCleanly) {
  // The list mixes zero, the 32-bit maximum and ids out of order.
  expect_clean_failures(serialize_index_ids({3, 7, 4294967295u, 0, 12}),
                        [](std::string_view text) { decode_index_ids(text); });
}

}  // namespace
}  // namespace norvex::storage
