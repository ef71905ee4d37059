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

// Whether `target`, which a deletion or a rename over it was refused with `err`, is held open by
// another program, so that the same call may succeed a little later. A sharing or lock violation
// says so itself. Access denied says it for a file that is open elsewhere (a rename over an open
// file, or one whose deletion is pending), but also for a file that this user may not change (its
// rights, or Controlled Folder Access guarding Documents): those are told apart by opening the
// file for deletion, which only a refusal of rights refuses with access denied again.
bool held_by_another(DWORD err, const std::wstring& target) {
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return true;
  if (err != ERROR_ACCESS_DENIED) return false;
  // A folder refuses to be deleted as a file, and to be renamed over, with access denied too.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  HANDLE h = CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return true;
}

// Runs `act` (a deletion of `target` or a rename over it). A read-only target, as files copied
// from a CD or out of some archives are, refuses both with access denied: its attribute is cleared
// and `act` tried again at once, and put back if that fails too. Otherwise fs_error, held() when
// another program holds the target.
template <typename Act>
void change_target(std::string_view what, std::string_view path, const std::wstring& target, Act act) {
  if (act()) return;
  DWORD err = GetLastError();
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY) && SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      if (act()) return;
      err = GetLastError();
      SetFileAttributesW(target.c_str(), attributes);
    }
  }
  fail(what, path, held_by_another(err, target));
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
  constexpr double last = ((std::numeric_limits<long long>::max)() - epoch_offset) / 1e7 - 1;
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
  std::wstring pattern = native(folder);
  if (pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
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
  const std::wstring p = native(path);
  change_target("cannot delete", path, p, [&] { return DeleteFileW(p.c_str()) != 0; });
}

void remove_folder(std::string_view path) {
  // RemoveDirectoryW would take a junction or a folder's symbolic link away as if it were the folder.
  if (what_itself(path) != kind::directory) fail("cannot delete", path);
  if (!RemoveDirectoryW(native(path).c_str())) {
    // Another program that has the folder open (without delete sharing) lets go of it in a while;
    // access denied is the folder's rights or its read-only attribute, which stay.
    const DWORD err = GetLastError();
    fail("cannot delete", path, err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION);
  }
}

namespace detail {

std::uint32_t process_id() noexcept { return GetCurrentProcessId(); }

bool flush_to_disk(std::FILE* f) noexcept { return _commit(_fileno(f)) == 0; }

void rename_over(std::string_view from, std::string_view to) {
  const std::wstring source = native(from), target = native(to);
  change_target("cannot replace", to, target, [&] {
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

void remove_quietly(std::string_view path) noexcept {
  try {
    DeleteFileW(native(path).c_str());
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace packsync::fs
