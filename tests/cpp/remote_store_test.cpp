// The commit protocol of RemoteStore on a local directory standing in for the bucket (the
// protocol needs only the six provider operations and create_if_absent).
#include "storage/remote_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "common/file_util.h"
#include "common/json.h"
#include "test_util.h"

namespace norvex::storage {
namespace {

using norvex::testing::error_of;
using norvex::testing::TempDir;

// Each call makes a separate RemoteStore over the same directory, so two stores on one root behave
// like two processes sharing a bucket.
std::unique_ptr<RemoteStore> store_on(const std::string& root) {
  create_dirs(root);
  return std::make_unique<RemoteStore>("s3://bkt/db", std::make_unique<LocalProvider>(root));
}

// A working directory (the engine creates it before attaching).
std::string dir_at(const TempDir& tmp, const std::string& name) {
  create_dirs(tmp.file(name));
  return tmp.file(name);
}

// The third field is true for the quantizer and segment files, which the publish test shows keep
// their generation-1 objects, and false for the codes and manifest, which each publish uploads
// anew.
std::vector<PublishFile> files(const std::string& manifest, const std::string& codes) {
  return {{"quantizer.bin", Bytes{1, 2, 3}, true},
          {"live_codes.bin", Bytes(codes.begin(), codes.end()), false},
          {"seg-00000001.bin", Bytes{9}, true},
          {"manifest.json", Bytes(manifest.begin(), manifest.end()), false}};
}

// The key of `name` as generation `g` uploaded it (its writer token is the only one there).
std::string latest_key_of(RemoteStore& store, const std::string& name, std::uint64_t g) {
  // Listing "gen-" yields generation directories; appending a slash lets parse_data_key read their
  // number.
  for (const std::string& dir : store.provider().list("gen-")) {
    if (parse_data_key(dir + "/") == g) return dir + "/" + name;
  }
  // The fallback uses an unpadded number, unlike data_key's twelve digits, so it names no object a
  // publish uploaded.
  return "gen-" + std::to_string(g) + "-none/" + name;
}

std::string text_of(const std::string& path) {
  const Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

TEST(RemoteKeys, LayoutAndParsing) {
  // Commit keys pad the generation to twelve digits, and parse_commit_key accepts only that exact
  // form: a short number or a .tmp suffix is not a commit.
  EXPECT_EQ(commit_key(42), "commit-000000000042");
  EXPECT_EQ(data_key(42, "00ff00ff00ff00ff", "live_codes.bin"),
            "gen-000000000042-00ff00ff00ff00ff/live_codes.bin");
  EXPECT_EQ(parse_commit_key("commit-000000000042"), 42u);
  EXPECT_EQ(parse_commit_key("commit-42"), std::nullopt);
  EXPECT_EQ(parse_commit_key("commit-000000000042.tmp"), std::nullopt);
  EXPECT_EQ(parse_data_key("gen-000000000007-ab/x"), 7u);
  // A non-digit inside the twelve-digit field makes the key unparseable.
  EXPECT_EQ(parse_data_key("gen-00000000000x-ab/x"), std::nullopt);
}

TEST(RemoteCommit, RoundTripsAndRefusesForeignFileNames) {
  RemoteCommit c{3, "w", {{"manifest.json", "gen-000000000003-w/manifest.json", 10, 7}}};
  const RemoteCommit back = RemoteCommit::decode(c.encode());
  EXPECT_EQ(back.generation, 3u);
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].key, "gen-000000000003-w/manifest.json");
  EXPECT_EQ(back.files[0].crc32, 7u);
  // Decoding checks each file name against the database's own names, so a path such as "../evil"
  // is rejected; an object lacking the required fields fails too.
  c.files[0].name = "../evil";
  EXPECT_NE(error_of([&] { RemoteCommit::decode(c.encode()); }).find("not a database file"),
            std::string::npos);
  EXPECT_THROW(RemoteCommit::decode("{}"), Error);
}

TEST(RemoteStore, PublishThenRestoreIntoAnEmptyDirectory) {
  TempDir tmp;
  const std::string bucket = tmp.file("bucket");
  auto writer = store_on(bucket);
  // attach returns false when it restored nothing. A fresh store starts dirty, and publishing
  // clears the flag, so the second publish is preceded by mark_dirty.
  EXPECT_FALSE(writer->attach(dir_at(tmp, "w")));  // nothing published: a new database
  EXPECT_TRUE(writer->dirty());
  writer->publish(files("m1", "codes-1"));
  writer->mark_dirty();
  writer->publish(files("m2", "codes-2"));
  EXPECT_FALSE(writer->dirty());
  const RemoteCommit latest = *writer->latest();
  EXPECT_EQ(latest.generation, 2u);
  // The immutable files keep the objects of generation 1.
  EXPECT_EQ(latest.find("quantizer.bin")->key.rfind("gen-000000000001-", 0), 0u);
  EXPECT_EQ(latest.find("live_codes.bin")->key.rfind("gen-000000000002-", 0), 0u);

  auto reader = store_on(bucket);
  create_dirs(tmp.file("r"));
  write_file(tmp.file("r/wal.log"), as_bytes("stale"));  // leftovers go
  // attach returns true when it restored the published state, and files the commit does not name,
  // such as wal.log, are removed.
  EXPECT_TRUE(reader->attach(dir_at(tmp, "r")));
  EXPECT_EQ(text_of(tmp.file("r/manifest.json")), "m2");
  EXPECT_EQ(text_of(tmp.file("r/live_codes.bin")), "codes-2");
  EXPECT_EQ(read_file(tmp.file("r/quantizer.bin")), (Bytes{1, 2, 3}));
  EXPECT_FALSE(path_exists(tmp.file("r/wal.log")));
  // Reattaching the restored directory is quiet.
  EXPECT_FALSE(store_on(bucket)->attach(dir_at(tmp, "r")));
}

TEST(RemoteStore, CollectsWhatNoRecentCommitNames) {
  TempDir tmp;
  const std::string bucket = tmp.file("bucket");
  auto writer = store_on(bucket);
  writer->attach(dir_at(tmp, "w"));
  for (int i = 1; i <= 4; ++i) {
    writer->mark_dirty();
    writer->publish(files("m" + std::to_string(i), "codes-" + std::to_string(i)));
  }
  // After four publishes only the two newest commit objects remain.
  std::vector<std::string> commits = writer->provider().list("commit-");
  std::sort(commits.begin(), commits.end());
  EXPECT_EQ(commits, (std::vector<std::string>{"commit-000000000003", "commit-000000000004"}));
  // Generations 1 and 2 kept only what 3 and 4 still name (the immutable files of 1).
  EXPECT_FALSE(writer->provider().exists(latest_key_of(*writer, "live_codes.bin", 1)));
}

TEST(RemoteStore, SecondWriterIsRefusedAndStaysRefused) {
  TempDir tmp;
  const std::string bucket = tmp.file("bucket");
  auto first = store_on(bucket);
  first->attach(dir_at(tmp, "a"));
  first->publish(files("m1", "c1"));
  auto second = store_on(bucket);
  // The second store restores generation 1 and holds a stale view once the first publishes
  // generation 2.
  EXPECT_TRUE(second->attach(dir_at(tmp, "b")));
  first->mark_dirty();
  first->publish(files("m2", "c2"));
  second->mark_dirty();
  const std::string e = error_of([&] { second->publish(files("other", "x")); });
  EXPECT_NE(e.find("another writer has published generation 2"), std::string::npos) << e;
  // A second attempt fails the same way; the refusal does not clear after one error.
  EXPECT_THROW(second->publish(files("other", "x")), Error);
  // The first writer's local record notes generation 2.
  EXPECT_EQ(text_of(tmp.file("a/remote.json")).find("\"generation\": 2") != std::string::npos,
            true);
  // The stale directory cannot attach either: the bucket is ahead of it.
  EXPECT_NE(error_of([&] {
              store_on(bucket)->attach(dir_at(tmp, "b"));
            }).find("another writer has published since"),
            std::string::npos);
}

TEST(RemoteStore, ProcessStoppedRightAfterItsCommitRecognisesIt) {
  TempDir tmp;
  const std::string bucket = tmp.file("bucket");
  const std::string dir = dir_at(tmp, "w");
  auto writer = store_on(bucket);
  writer->attach(dir);
  writer->publish(files("m1", "c1"));
  write_file(dir + "/manifest.json", as_bytes("m1"));
  const Bytes record_at_1 = read_file(dir + "/remote.json");
  writer->mark_dirty();
  writer->publish(files("m2", "c2"));
  // The record as the process left it when it stopped between the commit and the record.
  Json record = parse_json(as_chars(record_at_1));
  record["dirty"] = true;
  // publishing marks a commit whose outcome was never recorded; its generation and writer token
  // match the uploaded commit 2.
  record["publishing"] = Json{{"generation", 2}, {"writer", writer->latest()->writer}};
  write_file(dir + "/remote.json", as_bytes(record.dump()));
  auto again = store_on(bucket);
  // With a matching token, attach adopts generation 2 as its own without restoring, so the next
  // publish is generation 3.
  EXPECT_FALSE(again->attach(dir));
  again->publish(files("m3", "c3"));
  EXPECT_EQ(again->latest()->generation, 3u);
  // Another writer's commit of the same number is not taken for its own.
  record["publishing"] = Json{{"generation", 3}, {"writer", "someone-else"}};
  write_file(dir + "/remote.json", as_bytes(record.dump()));
  // A pending commit with a foreign writer token counts as another writer's, and attach fails.
  EXPECT_THROW(store_on(bucket)->attach(dir), Error);
}

TEST(RemoteStore, ForeignDatabaseInTheWorkingDirectoryIsRefused) {
  TempDir tmp;
  const std::string bucket = tmp.file("bucket");
  auto writer = store_on(bucket);
  writer->attach(dir_at(tmp, "a"));
  writer->publish(files("m1", "c1"));
  create_dirs(tmp.file("local"));
  // A manifest in a directory that has no record for this bucket makes attach refuse rather than
  // overwrite it.
  write_file(tmp.file("local/manifest.json"), as_bytes("{}"));
  EXPECT_NE(error_of([&] {
              store_on(bucket)->attach(dir_at(tmp, "local"));
            }).find("already holds a database"),
            std::string::npos);
}

}  // namespace
}  // namespace norvex::storage
