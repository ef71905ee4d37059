// The home folder on Windows, the profile folder that USERPROFILE names, and the Documents folder
// as the shell knows it.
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

}  // namespace packsync::fs
