#include "updater/window/shell_open.h"

#include <windows.h>
#include <shellapi.h>

#include <string>

namespace packsync {

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

bool shell_open(const std::string& path) {
  const std::wstring file = wide(path);
  if (file.empty()) return false;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The program ends right after this call. Without NOASYNC the shell may hand the start to a
  // thread of its own that dies with us, and some handlers (packaged apps such as Windows 11's
  // Notepad) are then never started. FLAG_NO_UI: a failure is ours to tell, in our own box.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  // "open" by name: an association's default verb may be another one (print, say).
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  return ShellExecuteExW(&info) != FALSE;
}

}  // namespace packsync
