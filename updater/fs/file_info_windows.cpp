// A file's size and identity, and the user's roaming application data folder, on Windows.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

std::string app_data() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  std::string out;
  if (SUCCEEDED(hr) && path && *path) out = detail::utf8(path);
  // The buffer must be freed by the caller whether or not the lookup succeeded, so this runs on
  // both outcomes; a null pointer is accepted.
  CoTaskMemFree(path);
  return out;
}

std::uint64_t file_size(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(detail::native(path).c_str(), GetFileExInfoStandard, &data))
    detail::fail("cannot read the size of", path);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Works through an open handle, which supplies the volume serial number and file index; backup
// semantics let it open folders too.
file_identity identify(std::string_view path) {
  // Asking for no access at all opens even a file another program holds without sharing.
  HANDLE h = CreateFileW(detail::native(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) detail::fail("cannot read the size of", path);
  BY_HANDLE_FILE_INFORMATION info;
  const BOOL ok = GetFileInformationByHandle(h, &info);
  // Closed before the result is tested, so the failure path cannot leak the handle.
  CloseHandle(h);
  if (!ok) detail::fail("cannot read the size of", path);
  file_identity id;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                             info.ftLastWriteTime.dwLowDateTime);
  id.volume = info.dwVolumeSerialNumber;
  // The index is unique only within one volume, so it identifies a file only together with
  // `volume`.
  id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return id;
}

}  // namespace packsync::fs
