// File operations on POSIX: what is at a path, folder listings, modification times, folders,
// deletion and renaming.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

using detail::fail;
using detail::native;

kind what(std::string_view path) noexcept {
  try {
    if (path.empty()) return kind::none;
    struct stat st;
    if (::stat(native(path).c_str(), &st) != 0) return kind::none;
    return S_ISDIR(st.st_mode) ? kind::directory : kind::file;
  } catch (...) {
    return kind::none;
  }
}

kind what_itself(std::string_view path) noexcept {
  try {
    if (path.empty()) return kind::none;
    struct stat st;
    if (::lstat(native(path).c_str(), &st) != 0) return kind::none;
    if (S_ISLNK(st.st_mode)) return kind::link;
    return S_ISDIR(st.st_mode) ? kind::directory : kind::file;
  } catch (...) {
    return kind::none;
  }
}

std::vector<std::string> list_names(std::string_view folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(native(folder).c_str());
  if (!dir) fail("cannot list", folder);
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) fail("cannot list", folder);
  return names;
}

double modified(std::string_view path) {
  struct stat st;
  if (::stat(native(path).c_str(), &st) != 0) fail("cannot read the time of", path);
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void set_modified(std::string_view path, double seconds) {
  const double whole = std::floor(seconds);
  timespec times[2];
  // Some file-system drivers (FUSE FAT) drop a new modification time unless the access time is
  // set with it.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = static_cast<time_t>(whole);
  times[1].tv_nsec = static_cast<long>(std::ceil((seconds - whole) * 1e9));
  if (times[1].tv_nsec >= 1000000000L) {
    times[1].tv_sec += 1;
    times[1].tv_nsec = 0;
  }
  if (::utimensat(AT_FDCWD, native(path).c_str(), times, 0) != 0) fail("cannot set the time of", path);
}

void make_folder(std::string_view path) {
  if (path.empty() || ::mkdir(native(path).c_str(), 0777) != 0) fail("cannot create the folder", path);
}

void remove_file(std::string_view path) {
  const std::string p = native(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) fail("cannot delete", path);
  // A link to a folder is a folder to the player (a pack folder moved to another drive), and is
  // refused like one, as Windows refuses to delete a folder's junction as a file.
  struct stat target;
  if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) fail("cannot delete", path);
  if (::unlink(p.c_str()) != 0) fail("cannot delete", path);
}

void remove_folder(std::string_view path) {
  const std::string p = native(path);
  struct stat st;
  // rmdir refuses a link itself; the check keeps the refusal the same on every system
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::rmdir(p.c_str()) != 0) fail("cannot delete", path);
}

namespace detail {

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

bool flush_to_disk(std::FILE* f) noexcept { return ::fsync(fileno(f)) == 0; }

void rename_over(std::string_view from, std::string_view to) {
  if (::rename(native(from).c_str(), native(to).c_str()) != 0) fail("cannot replace", to);
}

void remove_quietly(std::string_view path) noexcept {
  try {
    ::unlink(native(path).c_str());
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace packsync::fs
