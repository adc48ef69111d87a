/*
 * Keeps fixed-size byte slots in one file, slot s at byte s × slot_size, and hands them out in
 * order through a read-write memory map. capacity_ is the number of whole slots the file length
 * holds, and len_ is how many are in use. alloc_slot grows the file by kSlotGrowth slots when len_
 * reaches capacity_, reserving disk space with posix_fallocate before remapping. reserved_ records
 * whether the slack past len_ is backed. Writes go through the map, read_slots uses pread on the
 * descriptor, and flush syncs both.
 */
#include "storage/live_codes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "common/error.h"
#include "common/file_util.h"
#include "common/fs_events.h"

namespace norvex::storage {
namespace {

// The largest off_t, so every byte offset and length cast to off_t stays representable.
constexpr std::uint64_t kMaxFileBytes =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, const char* what) {
  std::uint64_t r;
  // Uses the GCC/Clang builtin, which reports whether the full product fits in 64 bits.
  if (__builtin_mul_overflow(a, b, &r)) throw Error(std::string(what) + " is too large");
  return r;
}

}  // namespace

// Example: 768 dimensions give 3072 bytes at kF32 and 1536 at kF16. The trailing return covers
// enum values outside the listed cases.
std::uint64_t raw_slot_size(std::uint64_t d, RerankPrecision precision) {
  switch (precision) {
    case RerankPrecision::kF32:
      return checked_mul(d, 4, "raw vector slot size");
    case RerankPrecision::kF16:
      return checked_mul(d, 2, "raw vector slot size");
    case RerankPrecision::kDisabled:
      return 0;
  }
  return 0;
}

LiveCodesFile::LiveCodesFile(std::string path, std::uint64_t slot_size)
    : path_(std::move(path)), slot_size_(slot_size) {}

LiveCodesFile::LiveCodesFile(LiveCodesFile&& other) noexcept
    : path_(std::move(other.path_)),
      slot_size_(other.slot_size_),
      capacity_(other.capacity_),
      len_(other.len_),
      fd_(std::exchange(other.fd_, -1)),
      map_(std::move(other.map_)),
      reserved_(other.reserved_) {}

LiveCodesFile& LiveCodesFile::operator=(LiveCodesFile&& other) noexcept {
  if (this != &other) {
    // The old map is dropped before its descriptor is closed, as in the destructor.
    map_.reset();
    close_file();
    path_ = std::move(other.path_);
    slot_size_ = other.slot_size_;
    capacity_ = other.capacity_;
    len_ = other.len_;
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::move(other.map_);
    reserved_ = other.reserved_;
  }
  return *this;
}

LiveCodesFile::~LiveCodesFile() {
  map_.reset();
  close_file();
}

LiveCodesFile LiveCodesFile::open(std::string path, std::uint64_t slot_size) {
  LiveCodesFile file(std::move(path), slot_size);
  file.ensure_open();  // on any later failure the destructor closes the handle
  struct stat st;
  if (::fstat(file.fd_, &st) != 0) throw last_os_error(file.path_);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // Floor division drops a partial trailing slot. For example, 10 bytes with 4-byte slots give 2
  // slots, and bytes 8 and 9 are ignored. Zero-sized slots give capacity 0.
  file.capacity_ = slot_size == 0 ? 0 : length / slot_size;
  // Every whole slot counts as in use until set_len lowers len_.
  file.len_ = file.capacity_;
  // Whole slots past len (growth slack) may be holes that a full disk cannot back: they are
  // reserved before the first of them is handed out.
  file.reserved_ = false;
  if (length != 0) file.remap();
  return file;
}

void LiveCodesFile::ensure_open() {
  if (fd_ >= 0) return;
  fd_ = open_regular_file(path_, O_RDWR | O_CREAT);
}

void LiveCodesFile::remap() {
  map_.reset();
  ensure_open();
  if (capacity_ == 0) return;
  NVX_CHECK(fd_ >= 0, "file handle open");
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw last_os_error(path_);
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length == 0) return;  // zero-sized slots: nothing to map
  map_ = MappedFile::map_read_write(fd_, length, path_);
}

std::uint64_t LiveCodesFile::alloc_slot() {
  // A file reopened through open without a map gets mapped before a free slot inside it is handed
  // out.
  if (!map_.is_mapped() && len_ < capacity_) {
    ensure_open();
    remap();
  }
  if (len_ < capacity_ && !reserved_) {
    ensure_open();
    // Backs the whole slack range [len_, capacity_) at once, so later allocations in it skip the
    // call.
    reserve(len_ * slot_size_, capacity_ * slot_size_);
    reserved_ = true;
  }
  if (len_ >= capacity_) {
    map_.reset();
    ensure_open();
    const std::uint64_t grown = capacity_ + kSlotGrowth;
    // set_file_length reserves the new range and sets reserved_, so the next allocations inside it
    // need no reservation.
    set_file_length(grown);
    capacity_ = grown;
    remap();
  }
  // Example: capacity 0 and len 0 grow the file to kSlotGrowth slots and return slot 0, leaving
  // len_ = 1.
  return len_++;
}

std::span<std::uint8_t> LiveCodesFile::get_slot_mut(std::uint64_t slot) {
  if (slot_size_ == 0) return {};
  if (!map_.is_mapped()) throw Error("mmap not initialized");
  // The range comes from the mapped length, which after open can hold more whole slots than len_.
  const std::uint64_t slots = map_.size() / slot_size_;
  NVX_CHECK(slot < slots, "slot " + std::to_string(slot) + " out of range for " + path_ + " (" +
                              std::to_string(slots) + " slots)");
  return {map_.writable_data() + slot * slot_size_, static_cast<std::size_t>(slot_size_)};
}

std::span<const std::uint8_t> LiveCodesFile::slot(std::uint64_t s) const {
  // Shares the bounds checks of get_slot_mut; the returned span is only read through.
  return const_cast<LiveCodesFile*>(this)->get_slot_mut(s);
}

void LiveCodesFile::read_slots(std::span<const std::uint32_t> slots,
                               std::span<std::uint8_t> out) const {
  NVX_CHECK(out.size() == slots.size() * slot_size_,
            "read_slots: " + std::to_string(out.size()) + " bytes for " +
                std::to_string(slots.size()) + " slots of " + std::to_string(slot_size_));
  if (slot_size_ == 0 || slots.empty()) return;
  // Reads use pread on the descriptor, not the map, so only an open handle is needed.
  if (fd_ < 0) throw Error("mmap not initialized");
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::uint64_t slot = slots[i];
    NVX_CHECK(slot < capacity_, "slot " + std::to_string(slot) + " out of range for " + path_ +
                                    " (" + std::to_string(capacity_) + " slots)");
    std::uint8_t* dst = out.data() + i * slot_size_;
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked, so the loop continues from where it stopped; EINTR
    // retries, and 0 means end of file inside the slot.
    while (done < slot_size_) {
      const ssize_t n = ::pread(fd_, dst + done, static_cast<std::size_t>(slot_size_ - done),
                                static_cast<off_t>(slot * slot_size_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        throw last_os_error(path_);
      }
      if (n == 0) {
        throw Error(path_ + " ends inside slot " + std::to_string(slot) +
                    " (shortened while open?); the database directory is damaged");
      }
      done += static_cast<std::uint64_t>(n);
    }
  }
}

void LiveCodesFile::truncate_to(std::uint64_t n) {
  map_.reset();
  ensure_open();
  // Shrinking is done by ftruncate in set_file_length; a larger n reserves space instead.
  set_file_length(n);
  capacity_ = n;
  len_ = n;
  remap();
}

void LiveCodesFile::clear() {
  // The map goes first, so no mapping covers pages the truncation removes.
  map_.reset();
  ensure_open();
  set_file_length(0);
  capacity_ = 0;
  len_ = 0;
}

void LiveCodesFile::flush() {
  if (!map_.is_mapped()) return;
  map_.sync();
  // msync writes the pages; the sync also covers a length changed since they were mapped.
  if (fd_ >= 0) {
    // The descriptor sync also records a changed file length, which msync alone may not write.
    sync_file(fd_, path_);
  } else {
    fs_events::notify(fs_events::Kind::kSync, path_);
  }
}

void LiveCodesFile::advise_random() { map_.advise_random(); }

void LiveCodesFile::release_handles() {
  map_.reset();
  close_file();
}

void LiveCodesFile::set_len(std::uint64_t n) {
  // n may be lower than capacity_, leaving slots past n as reusable slack; a larger n means the
  // file has fewer slots than are in use.
  if (n > capacity_) {
    throw Error(path_ + " holds " + std::to_string(capacity_) + " slots, fewer than the " +
                std::to_string(n) + " in use; the slot file does not match the id table");
  }
  len_ = n;
}

void LiveCodesFile::close_file() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void LiveCodesFile::set_file_length(std::uint64_t slots) {
  const std::uint64_t bytes = checked_mul(slots, slot_size_, "slot file length");
  if (bytes > kMaxFileBytes) throw Error("slot file length is too large: " + path_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw last_os_error(path_);
  const auto old = static_cast<std::uint64_t>(st.st_size);
  // Growing uses posix_fallocate, which also extends the file length, so no ftruncate is needed on
  // this path.
  if (bytes > old) {
    // Space is reserved before the range is mapped: a store into a page the file system cannot
    // back would kill the process with SIGBUS instead of failing here with ENOSPC.
    reserve(old, bytes);
    reserved_ = true;
    return;
  }
  // Equal or smaller lengths are set by ftruncate, retried when a signal interrupts it.
  while (::ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
    if (errno != EINTR) throw last_os_error(path_);
  }
  fs_events::notify(fs_events::Kind::kWrite, path_);
}

void LiveCodesFile::reserve(std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  int rc;
  do {
    rc = ::posix_fallocate(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from));
  } while (rc == EINTR);
  if (rc != 0) {
    // A partial reservation may have grown the file: give back what this call added.
    struct stat st;
    // Truncates only when the file grew past `from` and `from` is at or beyond the bytes of whole
    // slots already counted, so existing slots are never cut off.
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > from &&
        from >= capacity_ * slot_size_) {
      while (::ftruncate(fd_, static_cast<off_t>(from)) != 0 && errno == EINTR) {
      }
    }
    throw os_error(rc, path_);
  }
  fs_events::notify(fs_events::Kind::kWrite, path_);
}

}  // namespace norvex::storage
