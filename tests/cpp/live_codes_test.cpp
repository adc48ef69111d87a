/*
 * Checks LiveCodesFile, a file of fixed-size slots reached through a memory mapping, and the
 * slot-size formulas. The object tracks capacity, the whole slots the file holds, and len, the
 * slots handed out. alloc_slot extends the file by kSlotGrowth slots when len reaches capacity and
 * maps it when unmapped. open, truncate_to, clear, set_len and release_handles are checked for the
 * counts, the mapping and the byte size they leave. release_handles drops the mapping but keeps
 * len and capacity, and slot access then fails until the next alloc_slot maps the file again.
 * read_slots copies slots out and reports a file cut short under it.
 */
#include "storage/live_codes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/file_util.h"
#include "test_util.h"

namespace norvex::storage {
namespace {

using norvex::testing::error_of;
using norvex::testing::TempDir;

// An odd slot size, equal to code_slot_size(100, 4) in the table below.
constexpr std::uint64_t kSlot = 73;

TEST(SlotSizes, CodeAndRawRecords) {
  struct Case {
    std::uint64_t d, b, code;
  };
  // m = ceil(D*(b-1)/8), q = ceil(D/8), size = m + q + 9 with D = padded d (1 below 2).
  const Case cases[] = {
      {100, 4, 73},                               // D=128: m=48, q=16
      {0, 4, 1 + 1 + 9},                          // D=1
      {1, 2, 1 + 1 + 9},      {3, 3, 1 + 1 + 9},  // D=4: m=1, q=1
      {128, 9, 128 + 16 + 9}, {8, 17, 16 + 1 + 9},
  };
  // Worked cases: d = 128, b = 9 gives m = 128 * 8 / 8 = 128 and q = 16, so 153; d = 8, b = 17
  // gives m = 16 and q = 1, so 26.
  for (const Case& c : cases) {
    EXPECT_EQ(code_slot_size(c.d, c.b), c.code) << "d=" << c.d << " b=" << c.b;
  }
  // Four bytes per coordinate for f32, two for f16, none when reranking is off.
  EXPECT_EQ(raw_slot_size(100, RerankPrecision::kF32), 400u);
  EXPECT_EQ(raw_slot_size(100, RerankPrecision::kF16), 200u);
  EXPECT_EQ(raw_slot_size(100, RerankPrecision::kDisabled), 0u);
}

TEST(LiveCodes, MissingFileOpensEmptyAndUnmapped) {
  TempDir tmp;
  // Opening a missing path creates an empty file.
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  EXPECT_TRUE(path_exists(tmp.file("codes.bin")));
  EXPECT_EQ(file_size(tmp.file("codes.bin")), 0u);
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_FALSE(f.is_mapped());
  // error_of returns the text of the thrown error.
  EXPECT_EQ(error_of([&] { f.get_slot_mut(0); }), "mmap not initialized");
  // Neither call throws on an unmapped, empty file.
  f.flush();  // nothing to sync
  f.advise_random();
}

TEST(LiveCodes, FirstAllocationGrowsByOneStep) {
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  EXPECT_EQ(f.alloc_slot(), 0u);
  // The new slot lies in freshly extended file space and reads as zeros.
  EXPECT_EQ(file_size(tmp.file("codes.bin")), kSlotGrowth * kSlot);
  EXPECT_EQ(f.capacity(), kSlotGrowth);
  EXPECT_EQ(f.len(), 1u);
  auto s = f.get_slot_mut(0);
  ASSERT_EQ(s.size(), kSlot);
  EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(LiveCodes, AllocationPastCapacityGrowsAgainAndKeepsRecords) {
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  // Fills exactly one growth step, so the next allocation must extend the file.
  for (std::uint64_t i = 0; i < kSlotGrowth; ++i) {
    ASSERT_EQ(f.alloc_slot(), i);
    f.get_slot_mut(i)[0] = static_cast<std::uint8_t>(i * 7);
  }
  EXPECT_EQ(f.capacity(), kSlotGrowth);
  EXPECT_EQ(f.alloc_slot(), kSlotGrowth);
  // Growth adds one more step of kSlotGrowth slots rather than scaling the current capacity, as
  // the 3 + kSlotGrowth case below also shows.
  EXPECT_EQ(f.capacity(), 2 * kSlotGrowth);
  EXPECT_EQ(file_size(tmp.file("codes.bin")), 2 * kSlotGrowth * kSlot);
  // A stride of 997 samples the records; i * 7 is truncated to 8 bits on both sides.
  for (std::uint64_t i = 0; i < kSlotGrowth; i += 997) {
    EXPECT_EQ(f.slot(i)[0], static_cast<std::uint8_t>(i * 7));
  }
  f.flush();
  // Records reach the file itself.
  const Bytes on_disk = read_file(tmp.file("codes.bin"));
  // After flush the byte is read from the file by ordinary I/O, not through the mapping.
  EXPECT_EQ(on_disk[997 * kSlot], static_cast<std::uint8_t>(997 * 7));
}

TEST(LiveCodes, OpenCountsOnlyWholeSlots) {
  TempDir tmp;
  // 3 slots plus 10 stray bytes; capacity is the whole-slot count, floor(229 / 73) = 3.
  write_file(tmp.file("codes.bin"), Bytes(3 * kSlot + 10, 0xAB));
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  EXPECT_EQ(f.capacity(), 3u);
  EXPECT_EQ(f.len(), 3u);
  EXPECT_TRUE(f.is_mapped());
  EXPECT_EQ(f.slot(2)[kSlot - 1], 0xAB);
  // Slot 3 would cover only the 10 trailing bytes, so it is out of range.
  EXPECT_THROW(f.slot(3), Fault);
  // Opening never truncates.
  EXPECT_EQ(file_size(tmp.file("codes.bin")), 3 * kSlot + 10);
  EXPECT_EQ(f.alloc_slot(), 3u);
  // Growth starts from the whole-slot count, so the stray tail is not counted.
  EXPECT_EQ(f.capacity(), 3 + kSlotGrowth);
}

TEST(LiveCodes, TruncateShrinksToUnmappedOrExtendsWithZeros) {
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  f.alloc_slot();
  f.get_slot_mut(0)[5] = 9;
  // Shrinking to zero slots also drops the mapping.
  f.truncate_to(0);
  EXPECT_FALSE(f.is_mapped());
  EXPECT_EQ(f.capacity(), 0u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(file_size(tmp.file("codes.bin")), 0u);

  // Growing from zero maps again and sets len to the new slot count.
  f.truncate_to(5);
  EXPECT_TRUE(f.is_mapped());
  EXPECT_EQ(f.len(), 5u);
  EXPECT_EQ(file_size(tmp.file("codes.bin")), 5 * kSlot);
  EXPECT_EQ(f.slot(0)[5], 0);  // the old record is gone, the new bytes are zero
  f.get_slot_mut(4)[0] = 1;
  // Shrinking to 2 discards slot 4, so after growing to 40 the loop finds zeros there as well.
  f.truncate_to(2);
  f.truncate_to(40);
  EXPECT_EQ(f.capacity(), 40u);
  for (std::uint64_t s = 2; s < 40; ++s) {
    auto v = f.slot(s);
    ASSERT_TRUE(std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(LiveCodes, ClearLeavesAnEmptyUnmappedFile) {
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  f.alloc_slot();
  // clear resets len to zero, so numbering restarts at 0.
  f.clear();
  EXPECT_FALSE(f.is_mapped());
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(file_size(tmp.file("codes.bin")), 0u);
  EXPECT_EQ(f.alloc_slot(), 0u);
}

TEST(LiveCodes, ReleasedFileReopensAndContinuesNumbering) {
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  for (int i = 0; i < 3; ++i) f.alloc_slot();
  f.get_slot_mut(2)[0] = 42;
  // Counts survive the release; only slot access is lost.
  f.release_handles();
  EXPECT_FALSE(f.is_mapped());
  EXPECT_EQ(f.len(), 3u);
  EXPECT_EQ(f.capacity(), kSlotGrowth);
  EXPECT_EQ(error_of([&] { f.get_slot_mut(0); }), "mmap not initialized");
  // The allocation maps the file again, and the earlier write to slot 2 is still there.
  EXPECT_EQ(f.alloc_slot(), 3u);
  EXPECT_TRUE(f.is_mapped());
  EXPECT_EQ(f.slot(2)[0], 42);

  // Released at full capacity: the allocation grows through a fresh handle.
  f.truncate_to(4);
  // Here len equals capacity (4), so the allocation must both map and extend.
  f.release_handles();
  EXPECT_EQ(f.alloc_slot(), 4u);
  EXPECT_EQ(f.capacity(), 4 + kSlotGrowth);
}

TEST(LiveCodes, ReopenAfterRenameSeesTheNewFile) {
  // The compaction path: fill a temporary file, release the current one, rename over it.
  TempDir tmp;
  auto live = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  live.alloc_slot();
  live.get_slot_mut(0)[0] = 1;
  auto next = LiveCodesFile::open(tmp.file("codes.bin.tmp"), kSlot);
  // clear empties the temporary file before use.
  next.clear();
  next.alloc_slot();
  next.get_slot_mut(0)[0] = 2;
  // Shrinks the file to exactly one slot, since a reopened file counts its len from the file size.
  next.truncate_to(1);
  next.flush();
  next.release_handles();
  // Both handles are released before the rename, and live is then reopened so it maps the renamed
  // file.
  live.release_handles();
  rename_file(tmp.file("codes.bin.tmp"), tmp.file("codes.bin"));
  live = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  EXPECT_EQ(live.len(), 1u);
  EXPECT_EQ(live.slot(0)[0], 2);
}

TEST(LiveCodes, ReadSlotsSeesStoresThroughTheMappingAtOnce) {
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("raw.bin"), kSlot);
  for (int i = 0; i < 5; ++i) {
    f.alloc_slot();
    std::fill_n(f.get_slot_mut(i).data(), kSlot, static_cast<std::uint8_t>(10 + i));
  }
  // Neither flushed nor synced: pread and the shared mapping share the page cache.
  const std::uint32_t slots[] = {4, 0, 4, 2};
  // One slot's worth of bytes per requested index; slot 4 is requested twice.
  std::vector<std::uint8_t> out(4 * kSlot);
  // Slots are copied into consecutive kSlot-byte ranges of out, in the order listed.
  f.read_slots(slots, out);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::all_of(out.begin() + i * kSlot, out.begin() + (i + 1) * kSlot,
                            [&](std::uint8_t b) { return b == 10 + slots[i]; }))
        << i;
  }
  f.release_handles();
  // read_slots also needs the mapping.
  EXPECT_EQ(error_of([&] { f.read_slots(slots, out); }), "mmap not initialized");
}

TEST(LiveCodes, ReadSlotsOfAFileShortenedBehindItIsAnError) {
  // Through the mapping, a read past the end of the file would be a SIGBUS.
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("raw.bin"), kSlot);
  for (int i = 0; i < 3; ++i) f.alloc_slot();
  // Cuts the file under the open handle: slot 0 stays whole, slot 1 keeps only 10 of its bytes.
  ASSERT_EQ(::truncate(tmp.file("raw.bin").c_str(), static_cast<off_t>(kSlot + 10)), 0);
  std::vector<std::uint8_t> out(kSlot);
  const std::uint32_t first = 0, second = 1;
  // A slot fully inside the shortened file still reads.
  f.read_slots({&first, 1}, out);
  const std::string text = error_of([&] { f.read_slots({&second, 1}, out); });
  EXPECT_NE(text.find("raw.bin ends inside slot 1"), std::string::npos) << text;
}

TEST(LiveCodes, SetLenRefusesMoreSlotsThanTheFileHolds) {
  TempDir tmp;
  auto f = LiveCodesFile::open(tmp.file("codes.bin"), kSlot);
  f.alloc_slot();
  // Lowering len makes the next allocation reuse slot 0.
  f.set_len(0);
  EXPECT_EQ(f.alloc_slot(), 0u);
  f.set_len(kSlotGrowth);
  // set_len may not exceed capacity; the refused call leaves len unchanged.
  EXPECT_THROW(f.set_len(kSlotGrowth + 1), Error);
  EXPECT_EQ(f.len(), kSlotGrowth);
}

TEST(LiveCodes, ZeroSizedSlotsNeedNoMapping) {
  TempDir tmp;
  // With zero-byte slots, allocation only counts and the file stays empty.
  auto f = LiveCodesFile::open(tmp.file("empty.bin"), 0);
  EXPECT_EQ(f.alloc_slot(), 0u);
  EXPECT_EQ(f.alloc_slot(), 1u);
  EXPECT_TRUE(f.get_slot_mut(1).empty());
  EXPECT_EQ(file_size(tmp.file("empty.bin")), 0u);
}

TEST(LiveCodes, OpenFailureIsAnErrorWithTheSystemText) {
  TempDir tmp;
  const std::string text =
      error_of([&] { LiveCodesFile::open(tmp.file("no/such/dir/codes.bin"), kSlot); });
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

}  // namespace
}  // namespace norvex::storage
