// The folder lock on Windows: a locked file in the temporary folder, named after the folder's
// identity.
#include <windows.h>

#include <cwchar>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

using detail::fail;

std::unique_ptr<folder_lock> folder_lock::take(std::string_view folder) {
  std::unique_ptr<folder_lock> lock(new folder_lock);
  // A folder cannot be locked with LockFileEx, so the lock is a file in the temporary folder named
  // after the folder's identity (volume and file index), which every path to it shares.
  HANDLE dir = CreateFileW(detail::native(folder).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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
  // Not shared for deletion: a clean-up of the temporary folder (Storage Sense, say) must not take
  // the lock file away while a run holds it, or a second run would make a new one and lock that.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("cannot make the lock of", folder);
  lock->held_ = reinterpret_cast<std::intptr_t>(h);
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    if (GetLastError() == ERROR_LOCK_VIOLATION) return nullptr;
    fail("cannot lock", folder);
  }
  return lock;
}

folder_lock::~folder_lock() {
  if (held_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(held_));
}

}  // namespace packsync::fs
