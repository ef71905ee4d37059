// The versions' file operations on Windows, with kernel32 alone (the launcher links nothing else).
#include <windows.h>

#include <algorithm>
#include <string>

#include "updater/fs/versions.h"
#include "updater/fs/versions_native.h"

namespace packsync::fs::versions {

const char* const entry_name = "packsync.dll";

const char* const launcher_name = "packsync.exe";

namespace {

// Strict on purpose: bytes that are not UTF-8 throw instead of turning into the name of some other
// file. The first call only measures. Lengths are passed explicitly, so no terminator is counted,
// and empty text returns early because the system call refuses a length of 0.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw error("not UTF-8: " + std::string(text));
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Unlike wide, this does not throw on bad input: a lone surrogate becomes U+FFFD, and a failed
// conversion gives an empty string.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view path, DWORD code = GetLastError()) {
  // Access denied is also what a file that a program has open, or that is being deleted, answers.
  const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED ||
                    code == ERROR_USER_MAPPED_FILE;
  const bool full = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
  throw error(std::string(what) + " " + std::string(path) + " (error " + std::to_string(code) + ")", held, full);
}

// Closes its handle at the end of the scope, with INVALID_HANDLE_VALUE meaning that there is
// nothing to close. It cannot be copied, since two owners would close the same handle twice.
struct handle {
  HANDLE h;
  explicit handle(HANDLE value) : h(value) {}
  ~handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
};

}  // namespace

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  // "D:" alone is that drive's current folder, never its root
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  return out + std::string(name);
}

namespace native {

std::string program_folder() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  // A path that does not fit is cut to the buffer's size, so a result that long is refused.
  if (n == 0 || n >= buf.size()) fail("cannot read", "the program's file name");
  buf.resize(n);
  // The long-path prefix is dropped: "\\?\D:\p\x.exe" becomes "D:\p\x.exe". The UNC form keeps it,
  // because without those four characters "UNC\server" would read as a relative path.
  if (buf.starts_with(L"\\\\?\\") && !buf.starts_with(L"\\\\?\\UNC\\")) buf.erase(0, 4);
  std::wstring folder = buf.substr(0, buf.find_last_of(L"\\/"));
  // in a drive's root the folder is the root itself, "D:\"
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  return narrow(folder);
}

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

}  // namespace native

std::optional<std::uint64_t> free_bytes(std::string_view folder) {
  ULARGE_INTEGER available;
  // This is the space open to the calling user, which a quota can make smaller than what the disk
  // has free. A folder name that is not UTF-8 throws from wide instead of giving nothing.
  if (!GetDiskFreeSpaceExW(wide(folder).c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

namespace native {

kind what(std::string_view path) noexcept {
  try {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return kind::none;
    // Tested before the folder bit, because a junction or folder link carries both and must not
    // pass for a real folder.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return kind::other;
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? kind::folder : kind::file;
  } catch (...) {
    // wide may throw and this function is noexcept, so a path that is not UTF-8 counts as not
    // there.
    return kind::none;
  }
}

std::vector<std::string> names(std::string_view folder) noexcept {
  std::vector<std::string> out;
  try {
    WIN32_FIND_DATAW d;
    HANDLE h = FindFirstFileExW(wide(join(folder, "*")).c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
      const std::wstring_view n = d.cFileName;
      if (n != L"." && n != L"..") out.push_back(narrow(n));
    } while (FindNextFileW(h, &d));
    FindClose(h);
  } catch (...) {
  }
  return out;
}

std::optional<std::string> read_small(std::string_view path, std::size_t limit) {
  handle f(CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing file and a missing folder on the way to it both mean nothing to read; other
    // failures throw.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail("cannot open", path, code);
  }
  std::string out;
  // in large pieces: a launcher is read too
  std::string buf(std::min<std::size_t>(limit + 1, 1u << 20), '\0');
  DWORD n = 0;
  while (ReadFile(f.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0) {
    out.append(buf.data(), n);
    // As on POSIX, the surplus is returned, so the caller sees a file that is too large by a size
    // above limit.
    if (out.size() > limit) break;
  }
  return out;
}

void write_new(std::string_view path, std::string_view bytes, bool) {
  const std::wstring p = wide(path);
  {
    // CREATE_NEW refuses an existing name, so the delete below can only hit a file made here.
    // Share mode 0 keeps others from opening it until it is complete and flushed.
    handle f(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (f.h == INVALID_HANDLE_VALUE) fail("cannot make", path);
    size_t at = 0;
    DWORD code = 0;
    while (at < bytes.size() && !code) {
      // WriteFile takes a 32-bit count, so the bytes go in pieces of at most 1 MiB: 2.5 MiB takes
      // at least three writes.
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1u << 20));
      DWORD n = 0;
      if (!WriteFile(f.h, bytes.data() + at, chunk, &n, nullptr) || n == 0)
        code = GetLastError() ? GetLastError() : ERROR_DISK_FULL;
      at += n;
    }
    if (!code && !FlushFileBuffers(f.h)) code = GetLastError();
    if (code) {
      // Closed by hand, since share mode 0 would make DeleteFileW fail while the handle is open.
      // The handle is then marked invalid so that the destructor does not close it again. The code
      // was saved earlier, as these calls may change the last error.
      CloseHandle(f.h);
      f.h = INVALID_HANDLE_VALUE;
      DeleteFileW(p.c_str());
      fail("cannot write", path, code);
    }
  }
}

void rename_over(std::string_view from, std::string_view to) {
  // Replacing works for files only, so a folder needs a free name as its target. WRITE_THROUGH
  // holds the call back until the move is on the disk.
  if (!MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    fail("cannot rename", from);
}

void flush_folder(std::string_view folder) noexcept {
  // NTFS keeps the names in its journal, which MOVEFILE_WRITE_THROUGH has written; the folder's
  // own flush is asked for where the file system takes it, and left where it does not.
  try {
    // A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and FlushFileBuffers needs
    // write access.
    handle f(CreateFileW(wide(folder).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (f.h != INVALID_HANDLE_VALUE) FlushFileBuffers(f.h);
  } catch (...) {
  }
}

void make_folder(std::string_view path) {
  if (!CreateDirectoryW(wide(path).c_str(), nullptr)) fail("cannot make", path);
}

void remove_all(std::string_view path) {
  const std::wstring p = wide(path);
  // The attributes are read here instead of through what, which answers "other" for each link and
  // so hides whether it is a folder link or a file link.
  const DWORD a = GetFileAttributesW(p.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  // Only a real folder is emptied first; walking into a link would delete the files it leads to.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT))
    for (const std::string& name : names(path)) remove_all(join(path, name));
  // Windows refuses to delete a read-only file, so the attribute is cleared first.
  if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
  // A folder link keeps its folder bit and needs RemoveDirectoryW, which removes the link and
  // leaves its target alone.
  const BOOL gone = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
  // A name that has vanished since the attributes were read is as good as removed.
  if (!gone && GetLastError() != ERROR_FILE_NOT_FOUND) fail("cannot remove", path);
}

std::uint32_t process_id() noexcept { return GetCurrentProcessId(); }

}  // namespace native

}  // namespace packsync::fs::versions
