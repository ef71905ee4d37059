// Path conversion on Windows: UTF-8 to the UTF-16 of the wide calls and back, the long form that
// takes a path beyond MAX_PATH, and text in the ANSI code page.
#include <windows.h>
#include <share.h>

#include <cstdio>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

namespace detail {

namespace {

// The same path in the long form ("\\?\C:\...", "\\?\UNC\server\..."), which the wide calls
// take beyond MAX_PATH; the path as it was when it has no full form.
std::wstring long_form(const std::wstring& p) {
  if (p.starts_with(L"\\\\?\\")) return p;
  DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (n == 0) return p;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(p.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return p;
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

bool widen_from(UINT code_page, std::string_view text, std::wstring& out) {
  out.clear();
  if (text.empty()) return true;
  const int n = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return true;
}

}  // namespace

bool widen(std::string_view text, std::wstring& out) { return widen_from(CP_UTF8, text, out); }

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

native_path native(std::string_view path) {
  check_no_nul(path);
  std::wstring out;
  if (!widen(path, out)) fail("path is not UTF-8", path);
  // A pack file deep in a long VIPMud path can pass MAX_PATH (260; 248 for a folder), where the
  // plain form is refused.
  if (out.size() >= MAX_PATH - 12) return long_form(out);
  return out;
}

// Shared as _wfopen shares, without the name MSVC deprecates.
std::FILE* open_file(std::string_view path, open_for how) {
  return _wfsopen(native(path).c_str(), how == open_for::writing ? L"wb" : how == open_for::appending ? L"ab" : L"rb",
                  _SH_DENYNO);
}

}  // namespace detail

std::string from_system_code_page(std::string_view bytes) {
  std::wstring wide;
  // A byte that the code page does not define (five of Windows-1252's) leaves the text as it was.
  if (!detail::widen_from(CP_ACP, bytes, wide)) return std::string(bytes);
  return detail::utf8(wide);
}

std::string os_path(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace packsync::fs
