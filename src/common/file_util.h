// Whole-file helpers over POSIX calls. Failures are norvex::Error carrying the system's text
// and the path.
//
// Power loss: data written to a file is durable only once the file is synced, and a new or
// renamed name only once its directory is synced. write_file_atomic does both, so the file it
// replaces is either the old one or the complete new one after a power cut; code that renames
// several staged files calls sync_file and sync_dir itself, in the order its commit needs.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace norvex {

bool path_exists(const std::string& path);

// Owns a file descriptor (-1 for none) and closes it when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that the caller sees whether close(2) failed; returns its result.
  int close();

 private:
  int fd_;
};

// Writes all of `data` to `fd`, retrying short writes and EINTR; `path` names the file in the
// error.
void write_all(int fd, ByteView data, const std::string& path);

// open(2) for the database's files: adds O_CLOEXEC (and mode 0666 with O_CREAT) and refuses
// anything but a regular file with Error "not a regular file: <path>", so that a FIFO or a
// device planted in a directory can neither block an open nor feed endless bytes. Returns the
// descriptor; the caller closes it.
int open_regular_file(const std::string& path, int flags);

// Reads the whole file.
Bytes read_file(const std::string& path);

// Creates or truncates `path` (mode 0666 before the umask) and writes `data` in place. Nothing
// is synced.
void write_file(const std::string& path, ByteView data);

// The same, then syncs the file's data (fdatasync). The name itself is durable only once its
// directory is synced.
void write_file_durable(const std::string& path, ByteView data);

// Replaces `path` atomically and durably: writes `data` to `path` + ".tmp" in the same
// directory, syncs it, renames it over `path` and syncs the directory. A process killed or a
// power cut at any point leaves either the old or the complete new file.
void write_file_atomic(const std::string& path, ByteView data);

// fdatasync(2) of an open descriptor; `path` names it in the error.
void sync_file(int fd, const std::string& path);

// fsync(2) of a directory, which makes the names created, renamed or removed in it durable.
void sync_dir(const std::string& dir);

// The directory part of `path` ("." when it has none).
std::string parent_dir(const std::string& path);

// mkdir -p with mode 0777 before the umask; an existing directory is fine. Every directory it
// creates is made durable in its parent.
void create_dirs(const std::string& path);

// Removes a file; a missing file is not an error.
void remove_file(const std::string& path);

void rename_file(const std::string& from, const std::string& to);

std::uint64_t file_size(const std::string& path);

// `dir` + "/" + `name`.
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace norvex
