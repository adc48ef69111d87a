/*
 * Wraps POSIX calls for whole files and directories: failures are thrown as an Error naming the
 * path, mostly an OsError with the system's text, and file creations, writes, syncs, renames and
 * removals are reported to fs_events once they took place. Fd closes descriptors on every exit,
 * throws included. write_file_atomic chains write_file_durable, rename_file and sync_dir in that
 * order, and create_dirs syncs each parent as it adds a directory.
 */
#include "common/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/error.h"
#include "common/fs_events.h"

namespace norvex {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close() {
  const int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor never closes the number a second time.
  fd_ = -1;
  return rc;
}

void write_all(int fd, ByteView data, const std::string& path) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  // One kWrite per call, sent only after every byte is written.
  fs_events::notify(fs_events::Kind::kWrite, path);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int open_regular_file(const std::string& path, int flags) {
  // Checked before the open, which would create the file, and only while an observer listens, so
  // the stat is skipped otherwise.
  const bool report_create = (flags & O_CREAT) != 0 && fs_events::active() && !path_exists(path);
  // O_NONBLOCK only for the open itself: a FIFO would otherwise block it until a peer appears.
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error(path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close(2) may change it.
    const int err = errno;
    ::close(fd);
    throw os_error(err, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error("not a regular file: " + path);
  }
  // Clears the O_NONBLOCK added above unless the caller asked for it.
  if ((flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (report_create) fs_events::notify(fs_events::Kind::kCreate, path);
  // Truncation changes the length, so a new file opened with O_CREAT | O_TRUNC reports kCreate,
  // then kWrite.
  if ((flags & O_TRUNC) != 0) fs_events::notify(fs_events::Kind::kWrite, path);
  return fd;
}

Bytes read_file(const std::string& path) {
  Fd fd(open_regular_file(path, O_RDONLY));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw last_os_error(path);
  Bytes out;
  // The size only reserves room; reading goes on to end of file, so bytes added meanwhile are
  // still read.
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof(buf));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw last_os_error(path);
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

namespace {

void write_whole_file(const std::string& path, ByteView data, bool sync) {
  Fd fd(open_regular_file(path, O_WRONLY | O_CREAT | O_TRUNC));
  write_all(fd.get(), data, path);
  if (sync) sync_file(fd.get(), path);
  // Checked so that an error reported only at close still reaches the caller; on earlier throws
  // Fd's destructor closes.
  if (fd.close() != 0) throw last_os_error(path);
}

}  // namespace

void write_file(const std::string& path, ByteView data) { write_whole_file(path, data, false); }

void write_file_durable(const std::string& path, ByteView data) {
  write_whole_file(path, data, true);
}

void write_file_atomic(const std::string& path, ByteView data) {
  const std::string tmp = path + ".tmp";
  // The data is synced before the rename, so the name can never be made durable over a file whose
  // data is not.
  write_file_durable(tmp, data);
  rename_file(tmp, path);
  sync_dir(parent_dir(path));
}

void sync_file(int fd, const std::string& path) {
  while (::fdatasync(fd) != 0) {
    // EINVAL: a file that cannot be synced (a special file system); there is nothing to wait for.
    if (errno == EINVAL) break;
    if (errno != EINTR) throw last_os_error(path);
  }
  fs_events::notify(fs_events::Kind::kSync, path);
}

void sync_dir(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw last_os_error(dir);
  Fd owned(fd);
  while (::fsync(fd) != 0) {
    if (errno == EINVAL) break;
    if (errno != EINTR) throw last_os_error(dir);
  }
  fs_events::notify(fs_events::Kind::kSyncDir, dir);
}

std::string parent_dir(const std::string& path) {
  // Examples: "a/b/c" gives "a/b", "/x" gives "/", "x" gives ".".
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void create_dirs(const std::string& path) {
  if (path.empty()) return;
  std::string partial;
  partial.reserve(path.size());
  std::size_t pos = 0;
  // Visits each prefix ending before a slash, then the whole path: "/a/b" gives "", "/a", "/a/b",
  // and the empty one is skipped.
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    partial = path.substr(0, end);
    pos = end + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), 0777) == 0) {
      // A power cut must not take the new directory away with everything written into it.
      sync_dir(parent_dir(partial));
    } else if (errno != EEXIST) {
      throw last_os_error(partial);
    }
  }
  struct stat st;
  // mkdir also returns EEXIST for an existing non-directory, so the result is checked here and
  // reported as ENOTDIR.
  if (::stat(path.c_str(), &st) != 0) throw last_os_error(path);
  if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR, path);
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    fs_events::notify(fs_events::Kind::kRemove, path);
  } else if (errno != ENOENT) {
    throw last_os_error(path);
  }
}

void rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw last_os_error(to);
  fs_events::notify(fs_events::Kind::kRename, from, to);
}

std::uint64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw last_os_error(path);
  return static_cast<std::uint64_t>(st.st_size);
}

std::string join_path(const std::string& dir, const std::string& name) {
  // An empty dir yields the bare name; a trailing slash is not doubled.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace norvex
