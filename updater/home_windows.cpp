// The home folder on Windows: the profile folder that USERPROFILE names.
#include <windows.h>

#include "updater/fs.h"
#include "updater/fs_native.h"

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

}  // namespace packsync::fs
