/*
 * Tests the metadata layer: the JSON form of VectorMetadata, a fast flat reader that must agree
 * with the general parser, and MetadataStore, which keeps slot-to-metadata entries in memory and
 * writes them to one binary file. That file holds a four-byte magic, a little-endian 64-bit entry
 * count, then per entry a 32-bit slot, a 32-bit text length and the JSON text. The entry and
 * file_of helpers build such files by hand, so tests can produce exact bytes, duplicate slots and
 * damage. Store tests follow put, flush and open, and check the dirty flag, the temporary file and
 * the messages for refused files.
 */
#include "storage/metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/error.h"
#include "common/file_util.h"
#include "test_util.h"

namespace norvex::storage {
namespace {

using norvex::testing::error_of;
using norvex::testing::TempDir;

// The document defaults to absent, which to_json writes as null.
VectorMetadata make(PropertyMap props, std::optional<std::string> doc = std::nullopt) {
  return VectorMetadata{std::move(props), std::move(doc)};
}

// Slot and text length, each as 4 little-endian bytes, then the raw text with no terminator;
// reserve covers exactly these 8 + size bytes.
Bytes entry(std::uint32_t slot, const std::string& json) {
  Bytes out;
  out.reserve(8 + json.size());
  append_le<std::uint32_t>(out, slot);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(json.size()));
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// The count is written as given, not derived from entries, so a test can declare more entries than
// follow (HugeCount, HugeLength).
Bytes file_of(std::uint64_t count, const std::vector<Bytes>& entries) {
  Bytes out = {'M', '2', 'S', '1'};
  append_le<std::uint64_t>(out, count);
  for (const Bytes& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

// In every case the keys come out sorted ("a" before "b", "y" before "z") whatever order they were
// given in, with no spaces, and properties precedes document; from_json reads each text back to an
// equal value.
TEST(VectorMetadataJson, WritesPropertiesBeforeDocumentCompactly) {
  struct Case {
    VectorMetadata md;
    const char* json;
  };
  const Case cases[] = {
      {make({}), R"({"properties":{},"document":null})"},
      {make({{"k", 1}}), R"({"properties":{"k":1},"document":null})"},
      {make({{"b", "x"}, {"a", Json::array({1.5, nullptr})}}, "doc \"q\""),
       R"({"properties":{"a":[1.5,null],"b":"x"},"document":"doc \"q\""})"},
      {make({{"n", Json::object({{"z", -1}, {"y", true}})}}, ""),
       R"({"properties":{"n":{"y":true,"z":-1}},"document":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.md.to_json(), c.json);
    EXPECT_EQ(VectorMetadata::from_json(c.json), c.md) << c.json;
  }
  // The record is written by hand: it must be the serializer's text of the same object.
  const std::vector<std::pair<std::string, Json>> items = {
      {"u", std::uint64_t{18446744073709551615u}}, {"i", std::int64_t{-9223372036854775807 - 1}},
      {"z", std::int64_t{0}}, {"f", -2.5e-300}, {"s", "tab\tquote\"back\\slash"},
      {"del", "\x7f"}, {"caf\xc3\xa9", "\xe2\x82\xac"}, {"q\"k", true}, {"ctl\x01", nullptr},
      {"o", Json::object({{"b", 1}, {"a", "x"}})}, {"e", ""}, {"", false}};
  VectorMetadata md;
  Json object = Json::object();
  // The same items fill md.properties and a plain Json object, so dump_compact of that object
  // gives the reference text that to_json must match byte for byte.
  for (const auto& [key, value] : items) {
    md.properties.emplace(key, value);
    object[key] = value;
  }
  md.document = "d\n\xc3\xa9";
  EXPECT_EQ(md.to_json(), "{\"properties\":" + dump_compact(object) +
                              ",\"document\":" + dump_compact(Json(*md.document)) + "}");
  // A lone 0xff byte is not valid UTF-8, so this one added property makes to_json throw Error.
  md.properties.emplace("bad", "\xff");
  EXPECT_THROW((void)md.to_json(), Error);  // invalid UTF-8 is still refused
}

// Whatever to_json accepts reads back; deeper values are refused when written.
TEST(VectorMetadataJson, RefusesValuesTooDeepToReadBack) {
  // Wraps the number 1 in depth arrays; for example nested(2) is [[1]].
  auto nested = [](std::size_t depth) {
    Json v = 1;
    for (std::size_t i = 0; i < depth; ++i) v = Json::array({v});
    return v;
  };
  // At exactly kMaxPropertyDepth the value round-trips; one level more fails in to_json itself, so
  // nothing deeper is ever written.
  const VectorMetadata deepest = make({{"a", nested(kMaxPropertyDepth)}});
  EXPECT_EQ(VectorMetadata::from_json(deepest.to_json()), deepest);
  EXPECT_NE(error_of([&] {
              make({{"a", nested(kMaxPropertyDepth + 1)}}).to_json();
            }),
            "<no error>");
}

TEST(VectorMetadataJson, ReadsLeniently) {
  struct Case {
    const char* json;
    VectorMetadata expected;
  };
  // Repeated keys inside properties keep the last value, while repeated top-level keys are refused
  // (see RefusesMalformedRecords).
  const Case cases[] = {
      {R"({"properties":{}})", make({})},                                   // document absent
      {R"({"document":"d","properties":{"a":2}})", make({{"a", 2}}, "d")},  // any key order
      {R"({"properties":{},"extra":[1,2],"document":null})", make({})},     // unknown key
      {R"({"properties":{"k":1,"k":2}})", make({{"k", 2}})},                // inner map: last wins
  };
  for (const auto& c : cases) EXPECT_EQ(VectorMetadata::from_json(c.json), c.expected) << c.json;
}

// Equal as from_json_general reads it, number kinds and float bits included (json_equal
// takes 5 and 5u, or 0.0 and -0.0, as equal).
void expect_identical(const Json& a, const Json& b, const std::string& where) {
  // The types must match first, so unsigned 5 and signed 5 differ here; for floats, memcmp of the
  // raw bits separates 0.0 from -0.0.
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << where << ": " << x << " vs " << y;
  } else {
    EXPECT_TRUE(json_equal(a, b)) << where;
  }
}

void expect_identical(const VectorMetadata& a, const VectorMetadata& b, const std::string& text) {
  EXPECT_EQ(a.document, b.document) << text;
  // Checking the sizes first catches a key present only in b, because the loop below walks only
  // a's keys.
  ASSERT_EQ(a.properties.size(), b.properties.size()) << text;
  for (const auto& [key, value] : a.properties) {
    const auto it = b.properties.find(key);
    ASSERT_NE(it, b.properties.end()) << text << ": key " << key;
    expect_identical(value, it->second, text + ": key " + key);
  }
}

// If the flat reader accepts a text, the general parser must accept it too and give identical
// values; whether or not it does, from_json must succeed exactly when the general parser does.
TEST(VectorMetadataJson, FlatReaderAgreesWithTheGeneralParser) {
  struct Case {
    std::string json;
    bool flat;  // read directly; otherwise declined (and left to the general parser)
  };
  const Case cases[] = {
      {R"({"properties":{},"document":null})", true},
      {R"({"properties":{"i":999994},"document":null})", true},
      {R"({"properties":{"a":"x","b":true,"c":false,"d":null},"document":"doc"})", true},
      {"{\"properties\":{\"\":\"\",\"~\x7f\":\"del\"},\"document\":\"\"}", true},
      // Integer kinds: unsigned, signed, -0 signed, beyond 64 bits a double.
      {R"({"properties":{"u":18446744073709551615,"s":-9223372036854775808,"z":-0},"document":null})",
       true},
      {R"({"properties":{"big":18446744073709551616,"neg":-9223372036854775809},"document":null})",
       true},
      {R"({"properties":{"f":0.1,"g":-2.5e-3,"h":1E+300,"k":-0.0,"m":4.9e-324},"document":null})",
       true},
      {"{\"properties\":{\"utf\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"},\"document\":"
       "\"\xc3\xa9\"}",
       true},
      // Declined: escapes, whitespace, nesting, other key orders, repeated keys, bad numbers.
      {R"({"properties":{"a":"x\"y"},"document":null})", false},
      {R"({"properties":{"a":"\u00e9"},"document":null})", false},
      {R"({"properties":{"a":1}, "document":null})", false},
      {R"({"properties":{"a":[1]},"document":null})", false},
      {R"({"properties":{"a":{"b":1}},"document":null})", false},
      {R"({"document":null,"properties":{}})", false},
      {R"({"properties":{}})", false},
      {R"({"properties":{"k":1,"k":2},"document":null})", false},
      {R"({"properties":{"h":1e400},"document":null})", false},
      {R"({"properties":{"a":01},"document":null})", false},
      {R"({"properties":{"a":1.},"document":null})", false},
      {R"({"properties":{"a":-},"document":null})", false},
      {R"({"properties":{"a":+1},"document":null})", false},
      {R"({"properties":{"a":tru},"document":null})", false},
      {R"({"properties":{"a":1},"document":null} )", false},
      {R"({"properties":{"a":1},"document":null}x)", false},
      {R"({"properties":{"a":1,},"document":null})", false},
      {"{\"properties\":{\"a\":\"\xc3\"},\"document\":null}", false},
      {"{\"properties\":{\"a\":\"\xed\xa0\x80\"},\"document\":null}", false},
      {"{\"properties\":{\"a\":\"tab\there\"},\"document\":null}", false},
  };
  for (const auto& c : cases) {
    // nullopt means declined, not invalid: several declined texts are valid JSON that only the
    // general parser reads.
    const std::optional<VectorMetadata> flat = read_flat_metadata(c.json);
    EXPECT_EQ(flat.has_value(), c.flat) << c.json;
    std::optional<VectorMetadata> general;
    // A failure here leaves general empty instead of failing the test, because several declined
    // cases are not valid records.
    try {
      general = VectorMetadata::from_json_general(c.json);
    } catch (const Error&) {
    }
    if (flat) {
      ASSERT_TRUE(general.has_value()) << c.json;
      expect_identical(*flat, *general, c.json);
    }
    // from_json answers as the general parser, whichever path it takes.
    const std::string err = error_of([&] { VectorMetadata::from_json(c.json); });
    // error_of returns "<no error>" when the call does not throw, which ties from_json's success
    // to the general parser's.
    EXPECT_EQ(err == "<no error>", general.has_value()) << c.json;
    if (general) expect_identical(VectorMetadata::from_json(c.json), *general, c.json);
  }
}

TEST(VectorMetadataJson, FlatReaderReadsWhatToJsonWrites) {
  // The fixed seed makes all 300 random records the same on every run.
  std::mt19937_64 rng(7);
  const std::vector<Json> values = {Json(std::uint64_t{0}),
                                    Json(std::int64_t{-1}),
                                    Json(std::int64_t{-0}),
                                    Json(std::uint64_t{1} << 63),
                                    Json(0.1),
                                    Json(-1e-310),
                                    Json(3.0),
                                    Json(1.7976931348623157e308),
                                    Json(""),
                                    Json("plain text"),
                                    Json("caf\xc3\xa9"),
                                    Json(true),
                                    Json(false),
                                    Json(nullptr)};
  for (int round = 0; round < 300; ++round) {
    VectorMetadata md;
    // Between 0 and 4 insertions, drawn from eight key names and the fourteen values above.
    const std::size_t count = rng() % 5;
    for (std::size_t k = 0; k < count; ++k) {
      md.properties.emplace("k" + std::to_string(rng() % 8), values[rng() % values.size()]);
    }
    if (rng() % 2) md.document = "document " + std::to_string(round);
    const std::string text = md.to_json();
    const std::optional<VectorMetadata> flat = read_flat_metadata(text);
    ASSERT_TRUE(flat.has_value()) << text;
    // Everything to_json writes must take the flat path and match the general parser bit for bit.
    expect_identical(*flat, VectorMetadata::from_json_general(text), text);
    EXPECT_EQ(*flat, md) << text;  // by number form: to_json writes -0 as 0
  }
}

TEST(VectorMetadataJson, RefusesMalformedRecords) {
  struct Case {
    const char* json;
    const char* message;  // nullptr: any clear Error
  };
  const Case cases[] = {
      {R"({"document":null})", "missing field `properties`"},
      {R"({"properties":{},"properties":{}})", "duplicate field `properties`"},
      {R"({"properties":{},"document":"a","document":"b"})", "duplicate field `document`"},
      {R"({"properties":[]})", nullptr},
      {R"({"properties":{},"document":5})", nullptr},
      {R"([1])", nullptr},
      {R"("text")", nullptr},
      {R"({"properties":{})", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // With a nullptr message, only the presence of some Error is checked.
    const std::string err = error_of([&] { VectorMetadata::from_json(c.json); });
    if (c.message != nullptr) {
      EXPECT_EQ(err, c.message) << c.json;
    } else {
      EXPECT_NE(err, "<no error>") << c.json;
    }
  }
}

TEST(MetadataStore, EmptyMetadataForSlotFiveIsByteExact) {
  TempDir tmp;
  auto store = MetadataStore::open(tmp.file("metadata.bin"));
  // put marks the store dirty. flush writes through metadata.tmp, which must be gone afterwards,
  // and clears the flag.
  store.put(5, make({}));
  store.flush();
  const std::string json = R"({"properties":{},"document":null})";
  // The length field holds the text's 33 bytes.
  Bytes expected = {'M', '2', 'S', '1', 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 33, 0, 0, 0};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(read_file(tmp.file("metadata.bin")), expected);
  EXPECT_FALSE(path_exists(tmp.file("metadata.tmp")));
  EXPECT_FALSE(store.dirty());
}

TEST(MetadataStore, StoreWithoutFileCreatesParentButWritesNoFile) {
  TempDir tmp;
  const std::string path = tmp.file("a/b/metadata.bin");
  // open creates the missing parent directories, but with nothing stored, flush writes no file.
  auto store = MetadataStore::open(path);
  EXPECT_TRUE(path_exists(tmp.file("a/b")));
  EXPECT_EQ(store.size(), 0u);
  store.flush();
  EXPECT_FALSE(path_exists(path));
}

TEST(MetadataStore, RoundTripsThroughFlushAndOpen) {
  TempDir tmp;
  const std::string path = tmp.file("metadata.bin");
  auto store = MetadataStore::open(path);
  // Entries apply in order, so the second entry for slot 0 replaces the first and slot 0 ends as
  // make({}, "x").
  store.put_many({{0, make({{"k", "v"}})}, {7, make({{"n", 1}}, "doc")}, {0, make({}, "x")}});
  // Larger than the write buffer, among small entries.
  const std::string long_doc(20000, 'z');
  // Slots 100 to 399 add 300 entries; with slots 0 and 7 that gives the 302 counted after
  // reopening.
  for (std::uint32_t s = 100; s < 400; ++s)
    store.put(s, make({{"s", s}}, s == 250 ? long_doc : ""));
  store.flush();
  const auto again = MetadataStore::open(path);
  EXPECT_EQ(again.size(), 302u);
  EXPECT_EQ(again.get(250), make({{"s", 250}}, long_doc));
  EXPECT_EQ(again.get(399), make({{"s", 399}}, ""));
  EXPECT_FALSE(again.dirty());
  EXPECT_EQ(again.get(0), make({}, "x"));
  EXPECT_EQ(again.get(7), make({{"n", 1}}, "doc"));
  EXPECT_EQ(again.get(3), std::nullopt);
  const std::uint32_t asked[] = {7, 3, 7};
  // Only found slots are returned: 3 is absent and the repeated 7 appears once, so the result has
  // one entry.
  const auto many = again.get_many(asked);
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(many.at(7), make({{"n", 1}}, "doc"));
}

TEST(MetadataStore, LaterEntryForTheSameSlotWins) {
  TempDir tmp;
  const std::string path = tmp.file("metadata.bin");
  // Both entries name slot 3; decoding keeps the later one, and the missing document reads as
  // absent.
  write_file(path, file_of(2, {entry(3, R"({"properties":{"v":1}})"),
                               entry(3, R"({"properties":{"v":2}})")}));
  const auto store = MetadataStore::open(path);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.get(3), make({{"v", 2}}));
}

TEST(MetadataStore, RemoveAndRekeyFollowSlotCompaction) {
  TempDir tmp;
  auto store = MetadataStore::open(tmp.file("metadata.bin"));
  for (std::uint32_t s : {1u, 4u, 6u, 9u}) store.put(s, make({{"s", s}}));
  store.flush();
  // remove reports whether the slot held an entry, and a removal marks a flushed store dirty
  // again.
  EXPECT_TRUE(store.remove(9));
  EXPECT_FALSE(store.remove(9));
  EXPECT_TRUE(store.dirty());
  // Slot 1 did not survive; 4 -> 0, 6 -> 1; 2 -> 2 has no entry.
  store.rekey({{4, 0}, {6, 1}, {2, 2}});
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.get(0), make({{"s", 4}}));
  EXPECT_EQ(store.get(1), make({{"s", 6}}));
  EXPECT_EQ(store.get(4), std::nullopt);
  store.flush();
  const auto again = MetadataStore::open(tmp.file("metadata.bin"));
  EXPECT_EQ(again.get(1), make({{"s", 6}}));
  // Identity keeps a clean store clean; mapping two slots onto one is a programming error.
  auto copy = MetadataStore::open(tmp.file("metadata.bin"));
  copy.rekey({{0, 0}, {1, 1}});
  EXPECT_FALSE(copy.dirty());
  // Two sources mapped onto 5 throw Fault, and the store still holds both entries afterwards.
  EXPECT_THROW(copy.rekey({{0, 5}, {1, 5}}), Fault);
  EXPECT_EQ(copy.size(), 2u);
}

TEST(MetadataStore, FailedFlushKeepsTheOldFileAndStaysDirty) {
  TempDir tmp;
  const std::string path = tmp.file("metadata.bin");
  auto store = MetadataStore::open(path);
  store.put(1, make({{"old", true}}));
  store.flush();
  const Bytes before = read_file(path);
  // A directory at the temporary path makes the temp file impossible to create, so flush throws,
  // the store stays dirty and metadata.bin keeps its old bytes.
  create_dirs(tmp.file("metadata.tmp"));  // the temporary file cannot be created
  store.put(1, make({{"new", true}}));
  EXPECT_THROW(store.flush(), Error);
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(read_file(path), before);
}

TEST(MetadataStore, TempPathReplacesTheExtension) {
  // Only an extension in the file name is replaced: the dot in "/d.x" is a directory's, and
  // ".hidden" gets .tmp appended.
  EXPECT_EQ(temp_path_for("/d/metadata.bin"), "/d/metadata.tmp");
  EXPECT_EQ(temp_path_for("metadata.bin"), "metadata.tmp");
  EXPECT_EQ(temp_path_for("/d.x/meta"), "/d.x/meta.tmp");
  EXPECT_EQ(temp_path_for("/d/.hidden"), "/d/.hidden.tmp");
}

TEST(MetadataStore, RefusesDamagedHeaders) {
  TempDir tmp;
  const std::string path = tmp.file("metadata.bin");
  struct Case {
    const char* name;
    Bytes data;
    std::string message;
  };
  // huge_count declares 2^64 - 1 entries with none present, and huge_len declares one text of
  // 0xFFFFFFFF bytes with none present; both must fail as a short read.
  Bytes huge_count = file_of(~std::uint64_t{0}, {});
  Bytes huge_len = file_of(1, {});
  append_le<std::uint32_t>(huge_len, 0);
  append_le<std::uint32_t>(huge_len, 0xFFFFFFFFu);
  // Every error names the file it is about.
  const std::string short_file = "failed to fill whole buffer: " + path;
  const Case cases[] = {
      {"Empty", {}, short_file},
      {"ThreeBytes", {'M', '2', 'S'}, short_file},
      {"OldMagic",
       {'M', '2', 'S', '0', 0, 0, 0, 0, 0, 0, 0, 0},
       "invalid metadata magic in " + path + ": expected [77, 50, 83, 49], found [77, 50, 83, 48]"},
      {"NoCount", {'M', '2', 'S', '1', 0, 0}, short_file},
      {"HugeCount", huge_count, short_file},
      {"HugeLength", huge_len, short_file},
      {"BadJson", file_of(1, {entry(0, "{oops")}), ""},
  };
  for (const auto& c : cases) {
    write_file(path, c.data);
    const std::string err = error_of([&] { MetadataStore::open(path); });
    // An empty message only requires that some error was raised.
    if (c.message.empty()) {
      EXPECT_NE(err, "<no error>") << c.name;
    } else {
      EXPECT_EQ(err, c.message) << c.name;
    }
  }
}

// Every truncation and every single-byte change of a valid file either opens or fails with an
// Error; nothing crashes, faults or allocates wildly.
TEST(MetadataStore, SurvivesEveryCutAndFlippedByte) {
  const Bytes valid = file_of(3, {entry(1, R"({"properties":{"a":[1,{"b":null}]},"document":"d"})"),
                                  entry(2, R"({"properties":{},"document":null})"),
                                  entry(9, R"({"properties":{"x":"\u00e9"}})")});
  ASSERT_EQ(MetadataStore::decode("m", valid).size(), 3u);
  // Every proper prefix, the empty one included, must throw Error.
  for (std::size_t cut = 0; cut < valid.size(); ++cut) {
    EXPECT_THROW(MetadataStore::decode("m", ByteView(valid.data(), cut)), Error) << cut;
  }
  for (std::size_t at = 0; at < valid.size(); ++at) {
    // Each byte is flipped at its low bit, its high bit and all bits; decode may succeed or throw
    // Error, and any other exception fails the test.
    for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes damaged = valid;
      damaged[at] ^= mask;
      try {
        MetadataStore::decode("m", damaged);
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace norvex::storage
