// A file's size, and the user's roaming application data folder, on Windows.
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
  // The shell wants this buffer freed whether or not the call succeeded; a null pointer is
  // accepted, so success and failure both come through here.
  CoTaskMemFree(path);
  return out;
}

std::uint64_t file_size(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(detail::native(path).c_str(), GetFileExInfoStandard, &data))
    detail::fail("cannot read the size of", path);
  // Widened before the shift, since a 32-bit value cannot be shifted by 32: high 1, low 5 gives
  // 4294967301.
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace packsync::fs
