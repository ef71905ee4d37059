// The home folder on Windows, the profile folder that USERPROFILE names, the Documents folder as
// the shell knows it, and the program's own folder.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

std::string home() {
  std::wstring h(MAX_PATH, L'\0');
  DWORD n = GetEnvironmentVariableW(L"USERPROFILE", h.data(), static_cast<DWORD>(h.size()));
  if (n >= h.size()) {
    h.resize(n);
    n = GetEnvironmentVariableW(L"USERPROFILE", h.data(), static_cast<DWORD>(h.size()));
  }
  if (n == 0 || n >= h.size()) return {};
  h.resize(n);
  return detail::utf8(h);
}

std::optional<std::string> known_documents() {
  PWSTR path = nullptr;
  // Without KF_FLAG_CREATE: a Documents folder that is not there is not made by us.
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && path && *path) out = detail::utf8(path);
  CoTaskMemFree(path);
  return out;
}

bool same_folder(std::string_view a, std::string_view b) noexcept {
  try {
    BY_HANDLE_FILE_INFORMATION info[2];
    const std::string_view paths[2] = {a, b};
    for (int k = 0; k < 2; ++k) {
      HANDLE h = CreateFileW(detail::native(paths[k]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      if (h == INVALID_HANDLE_VALUE) return false;
      const BOOL known = GetFileInformationByHandle(h, &info[k]);
      CloseHandle(h);
      if (!known) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
  } catch (...) {
    return false;
  }
}

}  // namespace packsync::fs
