#include "updater/fs.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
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
#include <locale.h>
#include <wctype.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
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

#ifdef _WIN32
// The errors Windows gives while another program has the file open.
bool held_by_another(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

[[noreturn]] void fail_last(std::string_view what, std::string_view path) {
  const bool held = held_by_another(GetLastError());
  throw fs_error(std::string(what) + ": " + std::string(path), held);
}
#endif

void check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail("path holds a NUL byte", path);
}

#ifdef _WIN32

// The same path in the long form ("\\?\C:\...", "\\?\UNC\server\..."), which the wide calls
// take beyond MAX_PATH; the path as it was when it has no full form.
std::wstring long_form(const std::wstring& p) {
  if (p.starts_with(L"\\\\?\\")) return p;
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return p;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring native(std::string_view path) {
  check_no_nul(path);
  if (path.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) fail("path is not UTF-8", path);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), out.data(), n);
  // A pack file deep in a long VIPMud path can pass MAX_PATH (260; 248 for a folder), where the
  // plain form is refused.
  if (out.size() >= MAX_PATH - 12) return long_form(out);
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

kind what_itself(std::string_view path) noexcept {
  try {
#ifdef _WIN32
    const std::wstring p = native(path);
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return kind::none;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Symbolic links and junctions name another place; other reparse points, such as the
      // placeholders of OneDrive's files on demand, are the files themselves.
      WIN32_FIND_DATAW data;
      HANDLE h = FindFirstFileW(p.c_str(), &data);
      if (h == INVALID_HANDLE_VALUE) return kind::link;  // cannot tell: never follow it
      FindClose(h);
      // No tag at all (wine reports a Unix symbolic link so) is no file of ours either.
      if (data.dwReserved0 == 0 || IsReparseTagNameSurrogate(data.dwReserved0)) return kind::link;
    }
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? kind::directory : kind::file;
#else
    if (path.empty()) return kind::none;
    struct stat st;
    if (::lstat(native(path).c_str(), &st) != 0) return kind::none;
    if (S_ISLNK(st.st_mode)) return kind::link;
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
  if (!DeleteFileW(native(path).c_str())) fail_last("cannot delete", path);
#else
  const std::string p = native(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) fail("cannot delete", path);
  // A link to a folder is a folder to the player (a pack folder moved to another drive), and is
  // refused like one, as Windows refuses to delete a folder's junction as a file.
  struct stat target;
  if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) fail("cannot delete", path);
  if (::unlink(p.c_str()) != 0) fail("cannot delete", path);
#endif
}

namespace {

constexpr std::string_view temp_prefix = "~ps";
constexpr std::string_view temp_suffix = ".tmp";
constexpr size_t temp_digits = 8;

// Where the target's name begins: after its last separator.
size_t name_start(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

}  // namespace

replacement::replacement(std::string target) : target_(std::move(target)) {
  // Unique within the run; only one run at a time works in a VIPMud folder, and a leftover of an
  // earlier one under the same name is ours to overwrite.
  static std::atomic<std::uint32_t> counter{0};
#ifdef _WIN32
  const std::uint32_t pid = GetCurrentProcessId();
#else
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
#endif
  const std::uint32_t n = pid * 0x9E3779B1u + counter++;
  char digits[temp_digits + 1];
  std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(n));
  temp_ = target_.substr(0, name_start(target_)) + std::string(temp_prefix) + digits + std::string(temp_suffix);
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
  if (temp_.empty()) fail("already committed", target_);
  if (file_) {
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
    if (std::fclose(f) != 0) {
      // the temporary file is incomplete: it must never be renamed into place
      discard();
      fail("cannot close", target_);
    }
  }
#ifdef _WIN32
  if (!MoveFileExW(native(temp_).c_str(), native(target_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail_last("cannot replace", target_);
#else
  if (::rename(native(temp_).c_str(), native(target_).c_str()) != 0) fail("cannot replace", target_);
#endif
  temp_.clear();
}

namespace {

// Earlier releases named the temporary file after its target: "<name>.packsync-<pid>-<n>.tmp".
// Players may still have such leftovers, which are as much ours as the current shape.
bool is_earlier_temporary_name(std::string_view name) noexcept {
  constexpr std::string_view marker = ".packsync-";
  if (!name.ends_with(temp_suffix)) return false;
  name.remove_suffix(temp_suffix.size());
  const size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view numbers = name.substr(at + marker.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == numbers.size()) return false;
  for (size_t i = 0; i < numbers.size(); ++i)
    if (i != dash && (numbers[i] < '0' || numbers[i] > '9')) return false;
  return true;
}

}  // namespace

bool replacement::is_temporary_name(std::string_view name) noexcept {
  if (is_earlier_temporary_name(name)) return true;
  if (name.size() != temp_prefix.size() + temp_digits + temp_suffix.size()) return false;
  if (!name.starts_with(temp_prefix) || !name.ends_with(temp_suffix)) return false;
  for (char c : name.substr(temp_prefix.size(), temp_digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void replacement::set_sync(bool on) noexcept { sync_before_rename.store(on); }

std::unique_ptr<folder_lock> folder_lock::take(std::string_view folder) {
  std::unique_ptr<folder_lock> lock(new folder_lock);
#ifdef _WIN32
  // A folder cannot be locked with LockFileEx, so the lock is a file in the temporary folder named
  // after the folder's identity (volume and file index), which every path to it shares.
  HANDLE dir = CreateFileW(native(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) fail("cannot open the folder", folder);
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL known = GetFileInformationByHandle(dir, &info);
  CloseHandle(dir);
  if (!known) fail("cannot identify the folder", folder);
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) fail("no temporary folder for the lock of", folder);
  wchar_t name[64];
  swprintf(name, 64, L"packsync-%08lx-%08lx%08lx.lock", static_cast<unsigned long>(info.dwVolumeSerialNumber),
           static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
  const std::wstring path = std::wstring(temp, n) + name;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot make the lock of", folder);
  lock->handle_ = h;
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return nullptr;
    fail("cannot lock", folder);
  }
#else
  const int fd = ::open(native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the folder", folder);
  lock->fd_ = fd;
  // flock belongs to the open file, not to the process: a second open in this process is refused
  // as well, which is what one run per folder wants.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    if (errno != EINTR) fail("cannot lock", folder);
  }
#endif
  return lock;
}

folder_lock::~folder_lock() {
#ifdef _WIN32
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

#ifndef _WIN32
namespace {

// Decodes one UTF-8 sequence at `s[i]` (shortest form, no surrogates); 0 when there is none.
size_t decode(std::string_view s, size_t i, char32_t& c) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = b(0);
  size_t n;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    n = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace
#endif

std::string fold_case(std::string_view name) {
#ifdef _WIN32
  if (name.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
  if (n <= 0) return std::string(name);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), wide.data(), n);
  // Without LCMAP_LINGUISTIC_CASING this is the file system's casing, one UTF-16 unit for one.
  std::wstring upper(wide.size(), L'\0');
  const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), n, upper.data(), n, nullptr, nullptr, 0);
  if (m != n) return std::string(name);
  // The file system's table maps single UTF-16 units: letters outside the BMP keep their case.
  for (size_t i = 0; i < wide.size(); ++i)
    if (wide[i] >= 0xD800 && wide[i] <= 0xDFFF) upper[i] = wide[i];
  return utf8(upper);
#else
  static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    const size_t n = decode(name, i, c);
    if (n == 0) {
      out.push_back(name[i++]);
      continue;
    }
    if (c < 0x80)
      c = (c >= 'a' && c <= 'z') ? c - 0x20 : c;
    else if (unicode)
      c = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(c), unicode));
    encode(c, out);
    i += n;
  }
  return out;
#endif
}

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
