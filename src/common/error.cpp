/*
 * Builds OsError text from strerror and an optional path, and lets naming_file add the path only
 * when the message lacks the file's base name; raise_fault is the throw behind NVX_CHECK and
 * NVX_FAULT.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace norvex {

namespace {
// "<what>: <path>", built by hand: GCC 12 reports a false -Wrestrict on chained appends.
std::string joined(std::string_view what, std::string_view path) {
  // The fill leaves ':' at index what.size(); "bad size" with path "a/b" gives the 13 bytes "bad
  // size: a/b".
  std::string text(what.size() + 2 + path.size(), ':');
  what.copy(text.data(), what.size());
  text[what.size() + 1] = ' ';
  path.copy(text.data() + what.size() + 2, path.size());
  return text;
}
}  // namespace

OsError os_error(int errnum, std::string_view path) {
  const std::string_view reason = std::strerror(errnum);
  std::string text(reason);
  if (!path.empty()) text = joined(reason, path);
  return OsError(errnum, text);
}

OsError last_os_error(std::string_view path) { return os_error(errno, path); }

std::string naming_file(std::string_view what, std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // With path "db/vec.bin" the base is "vec.bin", so "bad header in vec.bin" comes back unchanged.
  if (path.empty() || what.find(base) != std::string_view::npos) return std::string(what);
  return joined(what, path);
}

namespace detail {
void raise_fault(const std::string& message) { throw Fault(message); }
}  // namespace detail

}  // namespace norvex
