/*
 * Gives MappedFile ownership of a shared mmap of a file: read-only from a path, or read-write over
 * a descriptor that stays the caller's. Moves hand the region over and leave the source empty;
 * reset and move assignment unmap it. An empty file yields an object with null data, which sync
 * and the madvise hints then ignore.
 */
#include "common/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/error.h"
#include "common/file_util.h"

namespace norvex {
namespace {

// mmap of [0, length) of fd, shared; nullptr with errno set on failure.
std::uint8_t* map_shared(int fd, std::size_t length, bool writable) {
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, length, prot, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}

}  // namespace

MappedFile MappedFile::map_read_only(const std::string& path) {
  // The descriptor is closed on every path below; the mapping stays valid without it.
  const int fd = open_regular_file(path, O_RDONLY);
  int err = 0;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (st.st_size > 0) {
    size = static_cast<std::size_t>(st.st_size);
    data = map_shared(fd, size, false);
    if (data == nullptr) err = errno;
  }
  ::close(fd);
  if (err != 0) throw os_error(err, path);
  if (data == nullptr) return {};
  return MappedFile(data, size, false, path);
}

MappedFile MappedFile::map_read_write(int fd, std::size_t length, const std::string& path) {
  NVX_CHECK(length > 0, "empty mapping of " + path);
  std::uint8_t* data = map_shared(fd, length, true);
  if (data == nullptr) throw last_os_error(path);
  return MappedFile(data, length, true, path);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      writable_(other.writable_),
      path_(std::move(other.path_)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Unmaps this object's own region before taking over the other's.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    writable_ = other.writable_;
    path_ = std::move(other.path_);
  }
  return *this;
}

std::uint8_t* MappedFile::writable_data() {
  // An empty object passes and returns null.
  NVX_CHECK(writable_ || data_ == nullptr, "store into a read-only mapping of " + path_);
  return data_;
}

void MappedFile::advise_random() const {
  // madvise results are ignored; the advice only steers paging.
  if (data_ == nullptr) return;
  (void)::madvise(data_, size_, MADV_RANDOM);
}

void MappedFile::release_pages() const {
  if (data_ == nullptr) return;
  (void)::madvise(data_, size_, MADV_DONTNEED);
}

void MappedFile::sync() const {
  if (data_ == nullptr) return;
  // MS_SYNC returns only once the mapped pages are written.
  if (::msync(data_, size_, MS_SYNC) != 0) throw last_os_error(path_);
}

void MappedFile::reset() {
  if (data_ == nullptr) return;
  ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace norvex
