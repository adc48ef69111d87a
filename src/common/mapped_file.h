// Memory mappings of files: the one owner of mmap, madvise, msync and munmap in the engine.
//
// A MappedFile is empty (nothing mapped) or holds a shared mapping of the first size() bytes of
// a file, which it unmaps in its destructor, on reset() and when another mapping is moved into
// it. It is move-only; a moved-from MappedFile is empty. The mapping does not hold the file
// descriptor it came from: it stays valid after that is closed, and after the file is renamed
// over or removed. Pointers into it are valid until the mapping is dropped. Nothing here locks:
// the owner serialises changes to a mapping with its readers.
//
// Failing system calls are thrown as OsError (an Error) with the system's text and the path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace norvex {

class MappedFile {
 public:
  MappedFile() = default;

  // Maps the whole regular file `path` shared read-only; the descriptor is closed before
  // returning. An empty file cannot be mapped: the result is then empty. Throws Error when the
  // file cannot be opened or examined, is not a regular file, or mapping it fails.
  static MappedFile map_read_only(const std::string& path);

  // Maps the first `length` (> 0) bytes of the open descriptor `fd` shared read-write: stores
  // into the mapping reach the file. `fd` stays the caller's, who may close it; `path` names
  // the file in errors. The caller guarantees the file is at least `length` bytes long with its
  // space reserved (posix_fallocate) where a store must never fail: a store into a page the file
  // system cannot back kills the process with SIGBUS. Throws Error when mapping fails.
  static MappedFile map_read_write(int fd, std::size_t length, const std::string& path);

  ~MappedFile() { reset(); }
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool is_mapped() const { return data_ != nullptr; }
  // The first mapped byte, nullptr when empty.
  const std::uint8_t* data() const { return data_; }
  // The same, for stores: a Fault unless the mapping is read-write.
  std::uint8_t* writable_data();
  // Mapped bytes, 0 when empty.
  std::size_t size() const { return size_; }

  // Advises random access (MADV_RANDOM) over the whole mapping; a failure of the advice is
  // ignored. Nothing when empty.
  void advise_random() const;
  // Drops this process's page-table entries for the whole mapping (MADV_DONTNEED): its pages
  // stop counting in the resident set, and stores made through it stay in the file's page
  // cache (a shared mapping), to be read back on the next access. A failure of the advice is
  // ignored. Nothing when empty.
  void release_pages() const;
  // msync(MS_SYNC) of the whole mapping: the stores made so far are in the file. The file's
  // length and other metadata need a sync of a descriptor. Nothing when empty. Throws Error.
  void sync() const;
  // Unmaps; the object is then empty.
  void reset();

 private:
  MappedFile(std::uint8_t* data, std::size_t size, bool writable, std::string path)
      : data_(data), size_(size), writable_(writable), path_(std::move(path)) {}
  static MappedFile map(int fd, std::size_t length, bool writable, const std::string& path);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool writable_ = false;
  std::string path_;
};

}  // namespace norvex
