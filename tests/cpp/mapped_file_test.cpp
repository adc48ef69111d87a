/*
 * Exercises MappedFile, a move-only owner of a memory mapping, made read-only from a path or
 * read-write from an open descriptor. Each test writes a file in a TempDir, maps it and checks
 * data, size, is_mapped and writable_data against the file. Error cases compare the whole message
 * from error_of, which ends with the path. An empty file gives an unmapped object whose calls do
 * nothing, and move or reset leaves the source in that same empty state.
 */
#include "common/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/error.h"
#include "common/file_util.h"
#include "test_util.h"

namespace norvex {
namespace {

using testing::error_of;
using testing::TempDir;

// Copies [data, data + size) into an owned Bytes so EXPECT_EQ can compare it; an empty mapping
// gives an empty vector.
Bytes bytes_of(const MappedFile& m) { return Bytes(m.data(), m.data() + m.size()); }

TEST(MappedFile, ReadOnlyMapsTheWholeFileAndOutlivesItsName) {
  TempDir dir;
  const Bytes content{1, 2, 3, 4, 5, 6, 7};
  write_file(dir.file("f"), content);
  const MappedFile m = MappedFile::map_read_only(dir.file("f"));
  ASSERT_TRUE(m.is_mapped());
  EXPECT_EQ(bytes_of(m), content);
  m.advise_random();
  // The mapping keeps the old file's pages when its name goes or is replaced.
  write_file_atomic(dir.file("f"), Bytes{9});
  std::filesystem::remove(dir.file("f"));
  EXPECT_EQ(bytes_of(m), content);
}

TEST(MappedFile, EmptyFileGivesAnEmptyMapping) {
  TempDir dir;
  write_file(dir.file("empty"), Bytes{});
  MappedFile m = MappedFile::map_read_only(dir.file("empty"));
  // A zero-length file creates no mapping, so data() is null rather than a pointer to zero bytes.
  EXPECT_FALSE(m.is_mapped());
  EXPECT_EQ(m.data(), nullptr);
  EXPECT_EQ(m.size(), 0u);
  // Every operation is a no-op on an empty mapping.
  m.advise_random();
  m.sync();
  m.reset();
  // On an empty mapping writable_data returns null instead of throwing the Fault a read-only
  // mapping raises.
  EXPECT_EQ(m.writable_data(), nullptr);
}

TEST(MappedFile, OpenFailuresAreErrorsNamingThePath) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  // A missing path reports the system error text, while a directory opens but is refused as not a
  // regular file.
  const Case cases[] = {
      {dir.file("missing"), "No such file or directory: " + dir.file("missing")},
      {dir.path(), "not a regular file: " + dir.path()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { MappedFile::map_read_only(c.path); }), c.message) << c.path;
  }
}

TEST(MappedFile, ReadWriteStoresReachTheFile) {
  TempDir dir;
  write_file(dir.file("rw"), Bytes(4096, 0));
  const int fd = open_regular_file(dir.file("rw"), O_RDWR);
  MappedFile m = MappedFile::map_read_write(fd, 4096, dir.file("rw"));
  ::close(fd);  // the mapping does not need the descriptor
  ASSERT_TRUE(m.is_mapped());
  // Stores at the first and last byte show the whole 4096-byte range is writable; sync makes them
  // visible to read_file.
  m.writable_data()[0] = 0xAB;
  m.writable_data()[4095] = 0xCD;
  m.sync();
  const Bytes back = read_file(dir.file("rw"));
  EXPECT_EQ(back[0], 0xAB);
  EXPECT_EQ(back[4095], 0xCD);
}

TEST(MappedFile, MapFailureIsAnErrorNamingThePath) {
  // A descriptor opened for reading cannot back a writable shared mapping.
  TempDir dir;
  write_file(dir.file("ro"), Bytes(16, 0));
  const int fd = open_regular_file(dir.file("ro"), O_RDONLY);
  EXPECT_EQ(error_of([&] { MappedFile::map_read_write(fd, 16, dir.file("ro")); }),
            "Permission denied: " + dir.file("ro"));
  ::close(fd);
}

TEST(MappedFile, StoreIntoAReadOnlyMappingIsAFault) {
  TempDir dir;
  write_file(dir.file("f"), Bytes{1});
  MappedFile m = MappedFile::map_read_only(dir.file("f"));
  EXPECT_THROW(m.writable_data(), Fault);
}

TEST(MappedFile, MovingTransfersTheMappingAndLeavesTheSourceEmpty) {
  TempDir dir;
  write_file(dir.file("a"), Bytes{1, 2});
  write_file(dir.file("b"), Bytes{3});
  MappedFile a = MappedFile::map_read_only(dir.file("a"));
  const std::uint8_t* const a_data = a.data();
  MappedFile moved(std::move(a));
  EXPECT_FALSE(a.is_mapped());
  EXPECT_EQ(a.size(), 0u);
  // The moved-to object keeps the same address, so nothing is remapped.
  EXPECT_EQ(moved.data(), a_data);
  EXPECT_EQ(bytes_of(moved), (Bytes{1, 2}));

  // Assigning over a mapping drops it and takes the other.
  moved = MappedFile::map_read_only(dir.file("b"));
  EXPECT_EQ(bytes_of(moved), (Bytes{3}));
  moved.reset();
  EXPECT_FALSE(moved.is_mapped());
}

}  // namespace
}  // namespace norvex
