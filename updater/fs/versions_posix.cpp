// The versions' file operations on POSIX: the stand-in that the tests drive, with each call one
// system call, so that a test can fail or stop it at any one of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "updater/fs/versions.h"
#include "updater/fs/versions_native.h"

namespace packsync::fs::versions {

const char* const entry_name = "packsync.so";

const char* const launcher_name = "packsync-start";

namespace {

// The default argument reads errno at the call, before the strings built here can change it. A
// caller that must close or unlink first saves the code and passes it.
[[noreturn]] void fail(const char* what, std::string_view path, int code = errno) {
  // The two flags let the caller tell a file that is in use, and a full disk or used-up quota,
  // from other failures.
  throw error(std::string(what) + " " + std::string(path) + ": " + std::strerror(code), code == EBUSY || code == ETXTBSY,
              code == ENOSPC || code == EDQUOT);
}

}  // namespace

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  return out + std::string(name);
}

namespace native {

std::string program_folder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without saying so, so a result that fills the whole buffer counts as
  // a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) fail("cannot read", "/proc/self/exe");
  const std::string file(buf, static_cast<size_t>(n));
  const size_t slash = file.find_last_of('/');
  // "/opt/p/x" gives "/opt/p"; for "/x" the slash is at 0, and the root is returned instead of an
  // empty string.
  return slash == 0 ? "/" : file.substr(0, slash);
}

bool is_separator(char c) noexcept { return c == '/'; }

}  // namespace native

std::optional<std::uint64_t> free_bytes(std::string_view folder) {
  struct statvfs s;
  if (::statvfs(std::string(folder).c_str(), &s) != 0) return std::nullopt;
  // f_bavail counts blocks of f_frsize bytes that an unprivileged user may take: 1000 blocks of
  // 4096 are 4096000 bytes. The cast comes first so that the product is 64 bits wide.
  return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

namespace native {

kind what(std::string_view path) noexcept {
  struct stat st;
  // lstat does not follow a link, so a link is "other" even when it leads to a folder; remove_all
  // relies on that. Any failure, not just a missing name, gives none.
  if (::lstat(std::string(path).c_str(), &st) != 0) return kind::none;
  if (S_ISREG(st.st_mode)) return kind::file;
  if (S_ISDIR(st.st_mode)) return kind::folder;
  return kind::other;
}

std::vector<std::string> names(std::string_view folder) noexcept {
  std::vector<std::string> out;
  try {
    DIR* d = ::opendir(std::string(folder).c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
  } catch (...) {
  }
  return out;
}

std::optional<std::string> read_small(std::string_view path, std::size_t limit) {
  const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open", path);
  }
  std::string out;
  // in large pieces: a launcher is read too
  std::string buf(std::min<std::size_t>(limit + 1, 1u << 20), '\0');
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // Saved first, because close may set errno itself.
      const int code = errno;
      ::close(fd);
      fail("cannot read", path, code);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    // Reading stops once the limit is passed, and the surplus is kept, so a size above limit tells
    // the caller that the file is too large. With limit 10 the buffer holds 11 bytes, and a
    // 50-byte file can come back as 11.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

void write_new(std::string_view path, std::string_view bytes, bool program) {
  const std::string p(path);
  // O_EXCL refuses a name that exists, so the unlinks below only remove a file made here.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, program ? 0755 : 0644);
  if (fd < 0) fail("cannot make", path);
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    // A signal came before anything was written; the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk.
      const int code = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(p.c_str());
      fail("cannot write", path, code);
    }
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int code = errno;
    ::close(fd);
    ::unlink(p.c_str());
    fail("cannot flush", path, code);
  }
  // close can still report a failed write, so the file is dropped then too. The descriptor is not
  // closed a second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(p.c_str());
    fail("cannot close", path, code);
  }
}

void rename_over(std::string_view from, std::string_view to) {
  // This does not flush the folder; the new name is sure to survive a power cut only after
  // flush_folder on it.
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) fail("cannot rename", from);
}

void flush_folder(std::string_view folder) noexcept {
  const int fd = ::open(std::string(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void make_folder(std::string_view path) {
  if (::mkdir(std::string(path).c_str(), 0755) != 0) fail("cannot make", path);
}

void remove_all(std::string_view path) {
  const kind k = what(path);
  if (k == kind::none) return;
  if (k == kind::folder) {
    // names returns the whole list before the first removal, so the folder is not changed while it
    // is being read. If it could not be listed, the rmdir below fails on what is left and throws.
    for (const std::string& name : names(path)) remove_all(join(path, name));
    if (::rmdir(std::string(path).c_str()) != 0 && errno != ENOENT) fail("cannot remove", path);
  } else if (::unlink(std::string(path).c_str()) != 0 && errno != ENOENT) {
    fail("cannot remove", path);
  }
}

std::uint32_t process_id() noexcept { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace native

}  // namespace packsync::fs::versions
