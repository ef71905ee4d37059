// File operations on Windows: what is at a path, folder listings, modification times, folders,
// deletion and renaming, through the wide calls.
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

using detail::fail;
using detail::native;

namespace {

// The errors Windows gives while another program has the file open.
bool held_by_another(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

[[noreturn]] void fail_last(std::string_view what, std::string_view path) {
  fail(what, path, held_by_another(GetLastError()));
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

}  // namespace

kind what(std::string_view path) noexcept {
  try {
    const DWORD a = GetFileAttributesW(native(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return kind::none;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? kind::directory : kind::file;
  } catch (...) {
    return kind::none;
  }
}

kind what_itself(std::string_view path) noexcept {
  try {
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
  } catch (...) {
    return kind::none;
  }
}

std::vector<std::string> list_names(std::string_view folder) {
  std::vector<std::string> names;
  std::wstring pattern = native(folder) + L"\\*";
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(pattern.c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) fail("cannot list", folder);
  do {
    std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    names.push_back(detail::utf8(name));
  } while (FindNextFileW(h, &data));
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) fail("cannot list", folder);
  return names;
}

double modified(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(native(path).c_str(), GetFileExInfoStandard, &data)) fail("cannot read the time of", path);
  return to_seconds(data.ftLastWriteTime);
}

void set_modified(std::string_view path, double seconds) {
  HANDLE h = CreateFileW(native(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot set the time of", path);
  const FILETIME ft = to_filetime(seconds);
  const BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  CloseHandle(h);
  if (!ok) fail("cannot set the time of", path);
}

void make_folder(std::string_view path) {
  if (!CreateDirectoryW(native(path).c_str(), nullptr)) fail("cannot create the folder", path);
}

void remove_file(std::string_view path) {
  if (!DeleteFileW(native(path).c_str())) fail_last("cannot delete", path);
}

void remove_folder(std::string_view path) {
  // RemoveDirectoryW would take a junction or a folder's symbolic link away as if it were the folder.
  if (what_itself(path) != kind::directory) fail("cannot delete", path);
  if (!RemoveDirectoryW(native(path).c_str())) fail_last("cannot delete", path);
}

namespace detail {

std::uint32_t process_id() noexcept { return GetCurrentProcessId(); }

bool flush_to_disk(std::FILE* f) noexcept { return _commit(_fileno(f)) == 0; }

void rename_over(std::string_view from, std::string_view to) {
  if (!MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail_last("cannot replace", to);
}

void remove_quietly(std::string_view path) noexcept {
  try {
    DeleteFileW(native(path).c_str());
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace packsync::fs
