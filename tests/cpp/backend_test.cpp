/*
 * Tests StorageBackend as built by from_uri: file URIs and plain paths resolve to a local root
 * directory that is created on demand, other hosts and cloud schemes are refused with fixed
 * messages, and read, write, size, exists, remove, list and mirroring behave on that root as the
 * engine relies on.
 */
#include "storage/backend.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/error.h"
#include "common/file_util.h"
#include "storage/s3_provider.h"
#include "test_util.h"

namespace norvex::storage {
namespace {

using norvex::testing::TempDir;

std::string uri_error(const std::string& uri) {
  // The text error_of reports for from_uri on this URI; the tests compare it with exact messages.
  return norvex::testing::error_of([&] { StorageBackend::from_uri(uri); });
}

TEST(Backend, ResolvesFileUrisToTheirRoot) {
  TempDir tmp;
  // No host and "localhost" in either case all write under the same local directory, and uri()
  // returns the URI exactly as given.
  for (const std::string& uri : {"file://" + tmp.file("a"), "file://localhost" + tmp.file("a"),
                                 "file://LOCALHOST" + tmp.file("a")}) {
    auto backend = StorageBackend::from_uri(uri);
    backend->write("x.bin", as_bytes("hi"));
    EXPECT_TRUE(path_exists(tmp.file("a/x.bin"))) << uri;
    EXPECT_EQ(backend->uri(), uri);
  }
  // The percent escape is decoded: "%20" becomes a space in the created directory's name.
  StorageBackend::from_uri("file://" + tmp.path() + "/with%20space");
  EXPECT_TRUE(path_exists(tmp.file("with space")));
}

TEST(Backend, RefusesForeignHostsAndCloudSchemes) {
  // Any host other than localhost is refused.
  EXPECT_EQ(uri_error("file://server/tmp/db"), "Invalid file URI path");
  const std::string cloud =
      "gs:// and az:// cloud storage are not yet supported. Use s3:// (requires the `cloud` "
      "feature) or a local path.";
  EXPECT_EQ(uri_error("gs://bucket/db"), cloud);
  EXPECT_EQ(uri_error("az://x/y"), cloud);
  const std::string s3 = uri_error("s3://bucket/db");
  if (s3_supported()) {
    // A bucket is the durable copy of a working directory, not a backend.
    EXPECT_NE(s3.find("storage_uri='s3://bucket/prefix'"), std::string::npos) << s3;
  } else {
    EXPECT_NE(s3.find("cloud"), std::string::npos);
    EXPECT_NE(s3.find("rebuild"), std::string::npos);
  }
}

TEST(Backend, PlainPathIsTheRootAndIsCreated) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.file("nested/root"));
  EXPECT_TRUE(path_exists(tmp.file("nested/root")));
  backend->write("sub/f.txt", as_bytes("abc"));
  EXPECT_EQ(backend->read("sub/f.txt"), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(backend->size("sub/f.txt"), 3u);
  EXPECT_TRUE(backend->exists("sub/f.txt"));
  EXPECT_THROW(backend->size("missing"), Error);
  EXPECT_THROW(backend->read("missing"), Error);
  // Removing a missing file succeeds.
  backend->remove("missing");  // deleting a missing file succeeds
  backend->remove("sub/f.txt");
  EXPECT_FALSE(backend->exists("sub/f.txt"));
}

TEST(Backend, ListsByPrefix) {
  TempDir tmp;
  auto backend = StorageBackend::from_uri(tmp.path());
  backend->write("seg-1.bin", as_bytes("1"));
  backend->write("seg-2.bin", as_bytes("2"));
  backend->write("other", as_bytes("3"));
  backend->write("dir/inner", as_bytes("4"));
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // An empty prefix lists only top-level names, so "dir" itself appears rather than "dir/inner".
  EXPECT_EQ(sorted(backend->list("")),
            (std::vector<std::string>{"dir", "other", "seg-1.bin", "seg-2.bin"}));
  EXPECT_EQ(sorted(backend->list("seg-")), (std::vector<std::string>{"seg-1.bin", "seg-2.bin"}));
  // A prefix naming a directory or part of a name inside it returns full relative paths below the
  // root.
  EXPECT_EQ(backend->list("dir"), (std::vector<std::string>{"dir/inner"}));
  EXPECT_EQ(backend->list("dir/in"), (std::vector<std::string>{"dir/inner"}));
}

TEST(Backend, SkipsMirroringAFileOntoItself) {
  TempDir tmp;
  auto same = StorageBackend::from_uri(tmp.path());
  write_file(tmp.file("manifest.json"), as_bytes("local"));
  // A backend whose root holds the local file itself needs no copy, even when its path is spelled
  // with "/./".
  EXPECT_FALSE(same->needs_mirror("manifest.json", tmp.file("manifest.json")));
  // Through a different spelling of the same directory too.
  auto dotted = StorageBackend::from_uri(tmp.path() + "/./");
  EXPECT_FALSE(dotted->needs_mirror("manifest.json", tmp.file("manifest.json")));
  // A file at the same path counts as itself before it exists.
  EXPECT_FALSE(same->needs_mirror("graph.bin", tmp.file("graph.bin")));  // not yet written

  // A different root needs the copy, and mirror writes the given bytes under that root.
  auto other = StorageBackend::from_uri(tmp.file("mirror"));
  EXPECT_TRUE(other->needs_mirror("manifest.json", tmp.file("manifest.json")));
  other->mirror("manifest.json", tmp.file("manifest.json"), as_bytes("local"));
  EXPECT_EQ(read_file(tmp.file("mirror/manifest.json")), (Bytes{'l', 'o', 'c', 'a', 'l'}));
}

}  // namespace
}  // namespace norvex::storage
