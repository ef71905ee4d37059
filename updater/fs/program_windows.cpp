// The program's own file, its folder's probe and programs started, on Windows.
#include <windows.h>

#include <algorithm>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"
#include "updater/fs/program.h"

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

bool start_program(std::string_view program, const environment_additions& env) {
  std::wstring exe;
  if (!detail::widen(program, exe)) return false;
  // This environment with the additions, as the sorted block CreateProcessW takes.
  std::vector<std::wstring> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : env) {
    std::wstring wk, wv;
    if (!detail::widen(k, wk) || !detail::widen(v, wv)) return false;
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
  for (const auto& v : vars) block += v + L'\0';
  block += L'\0';
  std::wstring command = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The same working folder as this process: folder.txt is looked for there.
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

bool can_write_in(std::string_view folder) noexcept {
  try {
    replacement probe(std::string(folder) + "\\packsync-write-test");
    return true;  // the probe's temporary file is removed with it, uncommitted
  } catch (...) {
    return false;
  }
}

}  // namespace packsync::fs
