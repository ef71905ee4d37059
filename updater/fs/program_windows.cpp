// The program's own file, whole folders removed, and processes started and waited for, on Windows.
#include <windows.h>

#include <algorithm>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"
#include "updater/fs/swap.h"

namespace packsync::fs {

using detail::fail;
using detail::native;

// Gives the executable's path in its everyday form, deletes folder trees, holds a file open
// exclusively, and runs other programs. start_program closes its handles and returns only the
// process id; process_identity, stop_program and wait_for_end each open the process again from
// that id. Because Windows reuses ids, process_identity adds the creation time to tell two
// processes with the same id apart.
std::string program_file() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) fail("cannot read", "the program's file name");
  buf.resize(n);
  // The long form that the layer may have used to start it is not the player's path.
  if (buf.starts_with(L"\\\\?\\") && !buf.starts_with(L"\\\\?\\UNC\\")) buf.erase(0, 4);
  return detail::utf8(buf);
}

std::string program_folder() {
  const std::string file = program_file();
  return file.substr(0, file.find_last_of("\\/"));
}

void remove_tree(std::string_view folder) {
  const std::wstring path = native(folder);
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return;
  // Only a real folder is descended into. A junction or a folder's symbolic link goes to the next
  // branch, where RemoveDirectoryW takes away the link and leaves the target's contents alone.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    for (const std::string& name : list_names(folder)) remove_tree(std::string(folder) + "\\" + name);
    if (!RemoveDirectoryW(path.c_str())) fail("cannot remove", folder, GetLastError() == ERROR_SHARING_VIOLATION);
  } else if (a & FILE_ATTRIBUTE_DIRECTORY) {
    if (!RemoveDirectoryW(path.c_str())) fail("cannot remove", folder);
  } else {
    // DeleteFileW refuses a read-only file, so the attribute has to go first.
    if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    // A file that cannot be deleted is reported as held whatever the error was, while a real
    // folder is so only after a sharing violation.
    if (!DeleteFileW(path.c_str())) fail("cannot remove", folder, true);
  }
}

void make_runnable(std::string_view) {}

std::shared_ptr<void> hold_file(std::string_view path) {
  // Shared with nobody: a second opener gets a sharing violation until this handle is closed.
  HANDLE h = CreateFileW(native(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_SHARING_VIOLATION) return nullptr;
    fail("cannot make", path);
  }
  // The file stays held until the last copy of the pointer is gone; the file itself is left on the
  // disk.
  return std::shared_ptr<void>(h, [](void* handle) { CloseHandle(handle); });
}

std::uint32_t own_process() noexcept { return GetCurrentProcessId(); }

std::optional<std::uint32_t> start_program(std::string_view program, const environment_additions& env) {
  std::wstring exe;
  if (!detail::widen(program, exe)) return std::nullopt;
  // This environment with the additions, as the sorted block CreateProcessW takes.
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) {
    std::wstring wk, wv;
    if (!detail::widen(k, wk) || !detail::widen(v, wv)) return std::nullopt;
    // Names are compared without regard to case, as Windows treats them: an addition "Path"
    // replaces "PATH=...". The "=" must come right after the name, so "PATHEXT=..." stays. With an
    // empty value the variable is only removed.
    std::erase_if(vars, [&](const std::wstring& var) {
      return var.size() > wk.size() && var[wk.size()] == L'=' &&
             CompareStringOrdinal(var.c_str(), static_cast<int>(wk.size()), wk.c_str(), static_cast<int>(wk.size()),
                                  TRUE) == CSTR_EQUAL;
    });
    if (!wv.empty()) vars.push_back(wk + L"=" + wv);
  }
  std::sort(vars.begin(), vars.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  // Each entry ends in a NUL and one more closes the block: "A=1" and "B=2" become A=1, NUL, B=2,
  // NUL, NUL.
  for (const auto& v : vars) block += v + L'\0';
  block += L'\0';
  // The quotes keep a path with spaces together as the program's first argument. CreateProcessW
  // may write into the command line, so it gets a modifiable buffer.
  std::wstring command = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The same working folder as this process: folder.txt is looked for there.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      nullptr, &si, &pi))
    return std::nullopt;
  // Closing the handles does not end the new process; leaving them open would keep its process
  // object alive after it ended.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<std::uint32_t>(pi.dwProcessId);
}

std::string process_identity(std::uint32_t process) noexcept {
  try {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (!h) return {};
    FILETIME created, exited, kernel, user;
    DWORD code = 0;
    const bool known = GetProcessTimes(h, &created, &exited, &kernel, &user) && GetExitCodeProcess(h, &code);
    CloseHandle(h);
    // A process object outlasts its process while somebody has a handle to it, so opening it is no
    // proof that it still runs; the exit code is checked too.
    if (!known || code != STILL_ACTIVE) return {};
    return std::to_string(process) + "@" +
           std::to_string((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
  } catch (...) {
    return {};
  }
}

void stop_program(std::uint32_t process) noexcept {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process)) {
    TerminateProcess(h, 1);
    // TerminateProcess only starts the ending, so up to five seconds are allowed for it to finish.
    // This wait is why SYNCHRONIZE is requested above.
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

bool wait_for_end(std::uint32_t process, std::chrono::milliseconds limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, process);
  if (!h) return true;
  // INFINITE would wait without end, so a longer limit is cut to one millisecond below it. A limit
  // of zero only checks the present state.
  const DWORD r = WaitForSingleObject(h, static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1)));
  CloseHandle(h);
  return r != WAIT_TIMEOUT;
}

}  // namespace packsync::fs
