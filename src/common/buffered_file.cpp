/*
 * Buffers small writes in a fixed buffer and hands them to norvex::write_all only when they no
 * longer fit or on flush(). sync, size and truncate_to act on the descriptor directly and do not
 * flush first. A moved-from object holds fd -1 and used 0, so its destructor closes nothing and
 * close() on it returns quietly.
 */
#include "common/buffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/error.h"
#include "common/file_util.h"
#include "common/fs_events.h"

namespace norvex {

BufferedFile BufferedFile::open(const std::string& path, int flags) {
  return BufferedFile(open_regular_file(path, flags), path);
}

BufferedFile::BufferedFile(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(kBufferSize) {}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptor before taking the other's, so assignment leaks nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    buffer_ = std::move(other.buffer_);
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

void BufferedFile::write_all(const std::uint8_t* p, std::size_t n) {
  NVX_CHECK(fd_ >= 0, "BufferedFile used after close");
  norvex::write_all(fd_, ByteView(p, n), path_);
}

void BufferedFile::write(ByteView data) {
  if (data.empty()) return;  // an empty view may carry a null pointer, which memcpy must not get
  // With 8000 bytes buffered, a 500-byte piece first flushes the 8000 and is then copied into the
  // emptied buffer. A 9000-byte piece flushes and then goes straight to the file.
  if (data.size() > kBufferSize - used_) {
    flush();
    // A piece at least as large as the buffer goes straight to the file.
    if (data.size() >= kBufferSize) {
      write_all(data.data(), data.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + used_, data.data(), data.size());
  used_ += data.size();
}

void BufferedFile::flush() {
  if (used_ == 0) return;
  const std::size_t n = used_;
  // used_ is cleared before the write, so a throwing write leaves nothing buffered to be written a
  // second time.
  used_ = 0;
  write_all(buffer_.data(), n);
}

void BufferedFile::sync() {
  NVX_CHECK(fd_ >= 0, "BufferedFile used after close");
  sync_file(fd_, path_);
}

std::uint64_t BufferedFile::size() const {
  NVX_CHECK(fd_ >= 0, "BufferedFile used after close");
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw last_os_error(path_);
  return static_cast<std::uint64_t>(st.st_size);
}

void BufferedFile::truncate_to(std::uint64_t length) {
  NVX_CHECK(fd_ >= 0, "BufferedFile used after close");
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw last_os_error(path_);
  fs_events::notify(fs_events::Kind::kWrite, path_);
}

void BufferedFile::close() {
  // Checked before the descriptor test, so even an object already closed fails here while data is
  // buffered.
  NVX_CHECK(used_ == 0, "BufferedFile closed with unflushed data");
  if (fd_ < 0) return;
  // fd_ becomes -1 before the result is checked, so after a failing close the destructor has
  // nothing left to close.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) throw last_os_error(path_);
}

}  // namespace norvex
