/*
 * Gives the Windows tests scoped changes to the machine and a direct look at the disk through
 * Win32 calls. The scoped types make their change in the constructor and undo it in the
 * destructor, keeping what the undo needs in their own fields. Paths and values come in as UTF-8
 * and pass through wide before a system call. Cleanup ignores failures, so it cannot hide a test's
 * own result.
 */
#include "support.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "updater/fs/fs_native.h"

namespace packsync::wintest {

// The layer's own conversion: what these helpers must not go through is its file operations.
std::wstring wide(std::string_view utf8) {
  std::wstring out;
  if (!fs::detail::widen(utf8, out)) throw std::runtime_error("not UTF-8");
  return out;
}

std::string utf8(std::wstring_view text) { return fs::detail::utf8(text); }

namespace {

// Works depth first, because RemoveDirectoryW takes only an empty folder. The path must not end in
// a backslash.
void remove_tree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring full = path + L"\\" + name;
      // DeleteFileW refuses a read-only file. The directory test below still uses the attributes
      // the search found.
      SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        remove_tree(full);
      else
        DeleteFileW(full.c_str());
    } while (FindNextFileW(h, &data));
    // An open search handle would keep the folder itself from going away.
    FindClose(h);
  }
  RemoveDirectoryW(path.c_str());
}

}  // namespace

temp_folder::temp_folder() {
  // Numbers the folders within one process: process 1234 makes 1234-0, then 1234-1.
  static std::atomic<unsigned> counter{0};
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // A result above MAX_PATH is the size needed, with no path in the buffer.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary folder");
  std::wstring p(base, n);
  if (!p.empty() && p.back() == L'\\') p.pop_back();
  p += L"\\packsync \u00e9\u266a " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  // A folder of an earlier run whose process had the same number is that run's leftover.
  if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) remove_tree(L"\\\\?\\" + p);
  if (!CreateDirectoryW(p.c_str(), nullptr)) throw std::runtime_error("cannot create the temporary folder");
  path_ = utf8(p);
}

// In the long form, which takes every name as it is: the tests leave names such as "door.wav."
// that the plain form would bend onto others.
temp_folder::~temp_folder() { remove_tree(L"\\\\?\\" + wide(path_)); }

scoped_env::scoped_env(const wchar_t* name, std::string_view utf8_value) : name_(name) {
  if (const wchar_t* v = _wgetenv(name)) {
    had_ = true;
    // Copied, since the pointer may not survive the change below.
    old_ = v;
  }
  _wputenv_s(name, wide(utf8_value).c_str());
}

scoped_env::~scoped_env() {
  // An empty value removes the variable.
  _wputenv_s(name_.c_str(), had_ ? old_.c_str() : L"");
}

namespace {

constexpr const wchar_t* shell_folders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

void set_personal(DWORD type, const std::wstring& value) {
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, shell_folders, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("cannot open the shell's folder settings");
  // The size is in bytes with the terminator: 4 characters make 10.
  const LSTATUS s = RegSetValueExW(key, L"Personal", 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) throw std::runtime_error("cannot move the Documents folder");
}

}  // namespace

scoped_documents::scoped_documents(std::string_view utf8_folder) {
  wchar_t old[4096];
  DWORD size = sizeof old, type = 0;
  // Unexpanded, so that a value with %USERPROFILE% goes back as it was written.
  if (RegGetValueW(HKEY_CURRENT_USER, shell_folders, L"Personal", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   &type, old, &size) == ERROR_SUCCESS) {
    had_ = true;
    old_ = old;
    old_type_ = type;
  }
  set_personal(REG_EXPAND_SZ, wide(utf8_folder));
}

scoped_documents::~scoped_documents() {
  // set_personal can throw, and an exception leaving a destructor would end the test program.
  try {
    if (had_) {
      set_personal(old_type_, old_);
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, shell_folders, L"Personal");
    }
  } catch (...) {
  }
}

bool read_only_must_bind() {
  const wchar_t* v = _wgetenv(L"PACKSYNC_READONLY_BINDS");
  return v && std::wstring_view(v) == L"1";
}

std::string bytes_of(std::string_view utf8_path) {
  // Sharing all three kinds of access lets this open succeed beside a program that is writing the
  // file.
  HANDLE h = CreateFileW(wide(utf8_path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + std::string(utf8_path));
  // Appending by count keeps NUL bytes. A 5000-byte file arrives as 4096, then 904, and a read of
  // 0 ends the loop.
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(h);
  return out;
}

}  // namespace packsync::wintest
