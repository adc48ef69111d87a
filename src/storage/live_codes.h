// A file of fixed-size slots, memory-mapped shared read-write: live_codes.bin (one quantized
// code per slot) and live_vectors.bin (one raw vector per slot).
//
// Slot s occupies bytes [s * slot_size, (s + 1) * slot_size). No header, magic or checksum;
// on open everything past the last whole slot is ignored. The file object knows nothing about
// a slot's content: a live_codes.bin record is laid out as code_record.h says; a
// live_vectors.bin record is d components as f32 (4 * d bytes) or IEEE binary16 (2 * d bytes).
//
// States: unmapped-and-empty (length 0), mapped (length = capacity * slot_size, len <=
// capacity), or released (no mapping, no handle, counters kept); alloc_slot, truncate_to,
// clear and remap return from released. Nothing here locks: writers run under the engine's
// write lock, and readers share the mapping (or the handle, for read_slots) only while nothing
// changes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/mapped_file.h"
#include "storage/code_record.h"  // code_slot_size
#include "storage/metric.h"

namespace norvex::storage {

// Slots added whenever an allocation finds the file full.
inline constexpr std::uint64_t kSlotGrowth = 16384;

// Bytes of one live_vectors.bin record: 4 * d for f32, 2 * d for f16, 0 when disabled.
std::uint64_t raw_slot_size(std::uint64_t d, RerankPrecision precision);

class LiveCodesFile {
 public:
  // Opens `path` read-write, creating it (mode 0666 before the umask) but never truncating it;
  // capacity and len are the number of whole slots in it, and a non-empty file is mapped.
  // Throws Error with the system's text on failure.
  static LiveCodesFile open(std::string path, std::uint64_t slot_size);

  LiveCodesFile(LiveCodesFile&& other) noexcept;
  LiveCodesFile& operator=(LiveCodesFile&& other) noexcept;
  LiveCodesFile(const LiveCodesFile&) = delete;
  LiveCodesFile& operator=(const LiveCodesFile&) = delete;
  ~LiveCodesFile();

  // Re-opens the file handle after release_handles; no-op while it is open.
  void ensure_open();
  // Drops the mapping, re-opens if needed, and maps the file's whole current length when
  // capacity is non-zero (a zero-length file stays unmapped).
  void remap();

  // Returns the next slot number, growing the file by kSlotGrowth slots (zero-filled, their
  // space reserved) when it is full. The caller writes the whole record. Throws Error when
  // growing, reserving or mapping fails (ENOSPC on a full disk, never a signal); the mapping is
  // then dropped and capacity unchanged.
  std::uint64_t alloc_slot();

  // The writable bytes of `slot` inside the mapping, valid until the next call that changes
  // the mapping (alloc_slot, truncate_to, clear, remap, release_handles). Throws Error
  // "mmap not initialized" when unmapped; a slot outside the mapping is a Fault. With
  // slot_size 0 the result is empty and no mapping is needed.
  std::span<std::uint8_t> get_slot_mut(std::uint64_t slot);
  // Read-only view of `slot`, same rules.
  std::span<const std::uint8_t> slot(std::uint64_t s) const;

  // Copies slot `slots[i]` into out[i * slot_size(), (i + 1) * slot_size()) for every i, with
  // pread from the file rather than through the mapping: the pages read are the page cache's,
  // never this process's resident set (live_vectors.bin is read this way for rescoring, which
  // touches a few scattered records per query). Stores made through the mapping are seen at
  // once (a shared mapping and pread share the page cache). Safe from several threads at once
  // while nothing changes the file object. Throws Error "mmap not initialized" when the handle
  // is released, Error with the system's text when a read fails, and Error when the file ends
  // before the slot does (it was truncated behind the engine's back); a slot at or past
  // capacity is a Fault. With slot_size 0 nothing is read.
  void read_slots(std::span<const std::uint32_t> slots, std::span<std::uint8_t> out) const;

  // For scanners: the mapping's first byte (nullptr when unmapped). Slot s starts at
  // data() + s * slot_size(); slots below len() are allocated and mapped.
  const std::uint8_t* data() const { return map_.data(); }
  bool is_mapped() const { return map_.is_mapped(); }

  // Sets the file's length to n slots (new bytes are zero, and their space is reserved on the
  // file system), capacity = len = n, and remaps.
  void truncate_to(std::uint64_t n);
  // Sets the file's length to 0, capacity = len = 0; the file stays unmapped.
  void clear();
  // msync(MS_SYNC) of the whole mapping and fdatasync of the file: its content is durable.
  // Nothing when unmapped.
  void flush();
  // Advises random access (MADV_RANDOM); a failure of the advice is ignored.
  void advise_random();
  // Drops the mapping's pages from the process's resident set (MappedFile::release_pages),
  // e.g. after a bulk pass over it; they stay in the file and its page cache.
  void release_pages() const { map_.release_pages(); }
  // Drops the mapping and closes the handle; path, slot_size, capacity and len are kept.
  void release_handles();

  // Sets the allocated slot count, e.g. to the id pool's slot count after open. Throws Error
  // when the file holds fewer than n slots (the slot file and the id pool disagree).
  void set_len(std::uint64_t n);

  const std::string& path() const { return path_; }
  std::uint64_t slot_size() const { return slot_size_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t len() const { return len_; }

 private:
  LiveCodesFile(std::string path, std::uint64_t slot_size);
  void close_file();
  // Grows with reserved space (Error ENOSPC rather than a SIGBUS later) or shrinks the file.
  void set_file_length(std::uint64_t slots);
  // posix_fallocate of [from, to); on failure the file keeps its old length.
  void reserve(std::uint64_t from, std::uint64_t to);

  std::string path_;
  std::uint64_t slot_size_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t len_ = 0;
  int fd_ = -1;
  MappedFile map_;
  // Every slot below capacity has space on the file system (not a hole).
  bool reserved_ = true;
};

}  // namespace norvex::storage
