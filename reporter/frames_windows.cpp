/*
 * Names a code address by its module's file name and the distance from the module's load address.
 * An address that belongs to no module comes out as bare hex.
 */
#include "reporter/frames.h"

#include <windows.h>

#include <cstdio>

namespace packsync {

namespace {

std::string hex(std::uintptr_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string utf8(const wchar_t* text, int length) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::string describe_frame(std::uintptr_t address) {
  HMODULE module = nullptr;
  // The flag leaves the module's reference count alone, so the handle is only borrowed and must
  // not be freed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module))
    return hex(address);  // in no module: generated code, or a wild jump
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  int start = static_cast<int>(length);
  while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') --start;
  const std::string name = length ? utf8(path + start, static_cast<int>(length) - start) : hex(reinterpret_cast<std::uintptr_t>(module));
  // A module loaded at 0x10000000 and an address of 0x1001a2b3 give "+0x1a2b3".
  return name + "+" + hex(address - reinterpret_cast<std::uintptr_t>(module));
}

}  // namespace packsync
