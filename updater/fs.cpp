#include "updater/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <share.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace packsync::fs {

namespace {

std::atomic<bool> sync_before_rename{false};

// A replacement's open file. Downloads arrive in pieces of 8 KiB; with stdio's default buffer
// each piece becomes two or three write calls, with this one a 256 KiB file takes four.
struct temp_file {
  std::FILE* f = nullptr;
  char buffer[64 * 1024];
};

[[noreturn]] void fail(std::string_view what, std::string_view path) {
  throw fs_error(std::string(what) + ": " + std::string(path));
}

void check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail("path holds a NUL byte", path);
}

#ifdef _WIN32

std::wstring native(std::string_view path) {
  check_no_nul(path);
  if (path.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) fail("path is not UTF-8", path);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// FILETIME counts 100 ns steps since 1601-01-01.
constexpr long long epoch_offset = 116444736000000000LL;

double to_seconds(FILETIME ft) {
  const long long t = (static_cast<long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<double>(t - epoch_offset) / 1e7;
}

// The stamp comes from the server: beyond what a FILETIME holds (1601 to the year 30828) it is
// clamped to the nearest end, as Linux clamps to what its file system holds, rather than
// overflowing the conversion. The first second of 1601 is left out: a zero FILETIME tells
// SetFileTime to leave the time as it is.
FILETIME to_filetime(double seconds) {
  constexpr double first = -epoch_offset / 1e7 + 1;
  constexpr double last = (std::numeric_limits<long long>::max() - epoch_offset) / 1e7 - 1;
  const double s = std::isnan(seconds) ? 0 : std::clamp(seconds, first, last);
  const long long t = static_cast<long long>(std::ceil(s * 1e7)) + epoch_offset;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// Shared as _wfopen shares, without the name MSVC deprecates.
std::FILE* open_file(std::string_view path, const wchar_t* mode) {
  return _wfsopen(native(path).c_str(), mode, _SH_DENYNO);
}

#else

std::string native(std::string_view path) {
  check_no_nul(path);
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::FILE* open_file(std::string_view path, const char* mode) { return std::fopen(native(path).c_str(), mode); }

#endif

#ifdef _WIN32
constexpr const wchar_t* read_mode = L"rb";
constexpr const wchar_t* write_mode = L"wb";
#else
constexpr const char* read_mode = "rb";
constexpr const char* write_mode = "wb";
#endif

void close_or_fail(std::FILE* f, std::string_view path) {
  if (std::fclose(f) != 0) fail("cannot close", path);
}

void write_or_fail(std::FILE* f, std::string_view bytes, std::string_view path) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("cannot write", path);
}

}  // namespace

kind what(std::string_view path) noexcept {
  try {
#ifdef _WIN32
    const DWORD a = GetFileAttributesW(native(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return kind::none;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? kind::directory : kind::file;
#else
    if (path.empty()) return kind::none;
    struct stat st;
    if (::stat(native(path).c_str(), &st) != 0) return kind::none;
    return S_ISDIR(st.st_mode) ? kind::directory : kind::file;
#endif
  } catch (...) {
    return kind::none;
  }
}

std::vector<std::string> list_names(std::string_view folder) {
  std::vector<std::string> names;
#ifdef _WIN32
  std::wstring pattern = native(folder) + L"\\*";
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) fail("cannot list", folder);
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(utf8(name));
  } while (FindNextFileW(h, &data));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) fail("cannot list", folder);
#else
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
#endif
  return names;
}

double modified(std::string_view path) {
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(native(path).c_str(), GetFileExInfoStandard, &data)) fail("cannot read the time of", path);
  return to_seconds(data.ftLastWriteTime);
#else
  struct stat st;
  if (::stat(native(path).c_str(), &st) != 0) fail("cannot read the time of", path);
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
#endif
}

void set_modified(std::string_view path, double seconds) {
#ifdef _WIN32
  HANDLE h = CreateFileW(native(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot set the time of", path);
  const FILETIME ft = to_filetime(seconds);
  const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  if (!ok) fail("cannot set the time of", path);
#else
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
#endif
}

std::string read_all(std::string_view path) {
  std::FILE* f = open_file(path, read_mode);
  if (!f) fail("cannot open", path);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  close_or_fail(f, path);
  if (bad) fail("cannot read", path);
  return out;
}

void write_all(std::string_view path, std::string_view bytes) {
  std::FILE* f = open_file(path, write_mode);
  if (!f) fail("cannot create", path);
  try {
    write_or_fail(f, bytes, path);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  close_or_fail(f, path);
}

void make_folder(std::string_view path) {
#ifdef _WIN32
  if (!CreateDirectoryW(native(path).c_str(), nullptr)) fail("cannot create the folder", path);
#else
  if (path.empty() || ::mkdir(native(path).c_str(), 0777) != 0) fail("cannot create the folder", path);
#endif
}

void remove_file(std::string_view path) {
#ifdef _WIN32
  if (!DeleteFileW(native(path).c_str())) fail("cannot delete", path);
#else
  const std::string p = native(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) fail("cannot delete", path);
  if (::unlink(p.c_str()) != 0) fail("cannot delete", path);
#endif
}

replacement::replacement(std::string target) : target_(std::move(target)) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(::getpid());
#endif
  temp_ = target_ + ".packsync-" + std::to_string(pid) + "-" + std::to_string(counter++) + ".tmp";
  auto t = std::make_unique<temp_file>();
  t->f = open_file(temp_, write_mode);
  if (!t->f) fail("cannot create", temp_);
  std::setvbuf(t->f, t->buffer, _IOFBF, sizeof t->buffer);
  file_ = t.release();
}

replacement::~replacement() { discard(); }

void replacement::discard() noexcept {
  if (file_) {
    std::unique_ptr<temp_file> t(static_cast<temp_file*>(file_));
    std::fclose(t->f);
    file_ = nullptr;
  }
  if (!temp_.empty()) {
    try {
#ifdef _WIN32
      DeleteFileW(native(temp_).c_str());
#else
      ::unlink(native(temp_).c_str());
#endif
    } catch (...) {
    }
    temp_.clear();
  }
}

void replacement::write(std::string_view bytes) {
  if (!file_) fail("already closed", temp_);
  write_or_fail(static_cast<temp_file*>(file_)->f, bytes, temp_);
}

void replacement::commit() {
  if (!file_) fail("already closed", temp_);
  std::FILE* f = static_cast<temp_file*>(file_)->f;
  if (std::fflush(f) != 0) fail("cannot write", temp_);
  if (sync_before_rename.load()) {
#ifdef _WIN32
    if (_commit(_fileno(f)) != 0) fail("cannot flush", temp_);
#else
    if (::fsync(fileno(f)) != 0) fail("cannot flush", temp_);
#endif
  }
  const std::unique_ptr<temp_file> t(static_cast<temp_file*>(file_));
  file_ = nullptr;
  if (std::fclose(f) != 0) fail("cannot close", temp_);
#ifdef _WIN32
  if (!MoveFileExW(native(temp_).c_str(), native(target_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("cannot replace", target_);
#else
  if (::rename(native(temp_).c_str(), native(target_).c_str()) != 0) fail("cannot replace", target_);
#endif
  temp_.clear();
}

void replacement::set_sync(bool on) noexcept { sync_before_rename.store(on); }

std::string os_path(std::string_view path) {
#ifdef _WIN32
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
#else
  return native(path);
#endif
}

std::string home() {
#ifdef _WIN32
  std::wstring h(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", h.data(), static_cast<DWORD>(h.size()));
  if (n >= h.size()) {
    h.resize(n);
    n = GetEnvironmentVariableW(L"USERPROFILE", h.data(), static_cast<DWORD>(h.size()));
  }
  if (n == 0 || n >= h.size()) return {};
  h.resize(n);
  return utf8(h);
#else
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
#endif
}

std::string expand_home(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  return home() + std::string(path.substr(1));
}

}  // namespace packsync::fs
