// Path conversion on Windows: UTF-8 to the UTF-16 of the wide calls and back, the "\\?\" form that
// every call of the layer takes, and text in the ANSI code page.
#include <windows.h>
#include <share.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

namespace detail {

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The folder that Windows itself takes a path from that does not name its own root: the working
// folder ("."), the working folder of a drive ("C:"), or the working folder's drive ("\\"). Only
// this base goes through the system's own normalisation; nothing of the path itself does.
std::wstring system_base(const wchar_t* of) {
  DWORD n = GetFullPathNameW(of, 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(of, n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return {};
  full.resize(n);
  return full;
}

// `p` in the "\\?\" form, which the wide calls take as it is: beyond MAX_PATH, and with every
// component exactly as written. The plain form would have Windows strip a trailing dot or space
// from each component, so that "door.wav." (a name WSL, Cygwin or an unzip tool can leave) would
// name the pack's "door.wav". Only "." and ".." components and repeated separators are resolved,
// here, by their text. Empty when the path has no base to resolve against.
std::wstring long_form(std::wstring_view p, int depth = 0) {
  std::wstring root;
  std::wstring_view rest;
  auto take_components = [&](std::wstring_view from, size_t count) {
    // the first `count` components of `from`, as they are, into the root
    size_t at = 0;
    for (size_t k = 0; k < count; ++k) {
      while (at < from.size() && is_separator(from[at])) ++at;
      const size_t start = at;
      while (at < from.size() && !is_separator(from[at])) ++at;
      root.append(from.substr(start, at - start));
      root.push_back(L'\\');
    }
    rest = from.substr(at);
  };
  if (p.size() >= 4 && is_separator(p[0]) && is_separator(p[1]) && (p[2] == L'?' || p[2] == L'.') && is_separator(p[3])) {
    // already a device or long path: "\\?\C:\...", "\\?\UNC\server\share\...", "\\.\pipe\..."
    root = L"\\\\";
    root.push_back(p[2]);
    root.push_back(L'\\');
    const std::wstring_view after = p.substr(4);
    const bool unc = after.size() >= 3 && _wcsnicmp(after.data(), L"UNC", 3) == 0 && (after.size() == 3 || is_separator(after[3]));
    take_components(after, unc ? 3 : 1);
  } else if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    root = L"\\\\?\\UNC\\";
    take_components(p.substr(2), 2);
  } else if (p.size() >= 3 && p[1] == L':' && is_separator(p[2])) {
    root = L"\\\\?\\";
    root.append(p.substr(0, 2));
    root.push_back(L'\\');
    rest = p.substr(3);
  } else {
    // relative to the working folder, to a drive's, or to the working folder's drive
    if (depth > 0) return {};
    std::wstring base;
    if (p.size() >= 2 && p[1] == L':') {
      base = system_base(std::wstring(p.substr(0, 2)).c_str());
      rest = p.substr(2);
    } else if (!p.empty() && is_separator(p[0])) {
      base = system_base(L"\\");
      rest = p;
    } else {
      base = system_base(L".");
      rest = p;
    }
    if (base.empty()) return {};
    std::wstring out = long_form(base, depth + 1);
    if (out.empty()) return {};
    if (out.back() != L'\\') out.push_back(L'\\');
    out.append(rest);
    return long_form(out, depth + 1);
  }
  std::vector<std::wstring_view> parts;
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && is_separator(rest[at])) ++at;
    const size_t start = at;
    while (at < rest.size() && !is_separator(rest[at])) ++at;
    const std::wstring_view part = rest.substr(start, at - start);
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::wstring out = root;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back(L'\\');
    out.append(parts[k]);
  }
  return out;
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
  // An empty path names nothing; the working folder it would otherwise become is not meant.
  if (out.empty()) fail("empty path", path);
  std::wstring full = long_form(out);
  if (full.empty()) fail("no full form of", path);
  return full;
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
