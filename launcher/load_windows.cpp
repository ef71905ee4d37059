// The launcher's system side on Windows, with kernel32 alone: the version's packsync.dll loaded
// into this process, its own DLLs found beside it; user32 loaded only to tell the player.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "launcher/launch.h"
#include "updater/fs/versions.h"

namespace packsync::launcher {

namespace {

std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
  char text[96];
  std::snprintf(text, sizeof text, "packsync's launcher crashed (0x%08lx).",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  report(text);
  TerminateProcess(GetCurrentProcess(), 1);
  return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void on_terminate() {
  report("packsync's launcher failed unexpectedly.");
  TerminateProcess(GetCurrentProcess(), 1);
  std::abort();
}

}  // namespace

bool run_version(const std::string& folder, int& status, std::string& why) {
  const std::string file = fs::versions::join(folder, fs::versions::entry_name);
  // No system box for a DLL that is missing or damaged: the launcher goes back or says so itself.
  const UINT before = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The version's own DLLs are the ones beside its packsync.dll, never another version's.
  HMODULE module = LoadLibraryExW(wide(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  SetErrorMode(before);
  if (!module) {
    why = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  auto* entry = reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "packsync_run")));
  if (!entry) {
    why = file + " has no entry";
    return false;
  }
  status = entry();
  return true;
}

void report(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (HMODULE user = LoadLibraryW(L"user32.dll")) {
    using box = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    if (auto* show = reinterpret_cast<box>(reinterpret_cast<void*>(GetProcAddress(user, "MessageBoxW"))))
      show(nullptr, wide(text).c_str(), L"Uh oh! something has gone wrong!", MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }
}

void catch_own_crashes() {
  SetUnhandledExceptionFilter(on_crash);
  std::set_terminate(on_terminate);
}

}  // namespace packsync::launcher
