// The system locks that a crash test holds while it crashes, as a crash inside the heap's or the
// loader's own code would hold them.
#include <windows.h>

#include "updater/window/crash_test.h"

namespace packsync {

void hold_system_lock(std::string_view which) {
  if (which == "heap") {
    HeapLock(GetProcessHeap());
    return;
  }
  // ntdll's own call for it, which the system's loader and debuggers use; no header declares it.
  using lock_loader = LONG(NTAPI*)(ULONG flags, ULONG* state, ULONG_PTR* cookie);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto lock = ntdll ? reinterpret_cast<lock_loader>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock"))) : nullptr;
  ULONG state = 0;
  ULONG_PTR cookie = 0;
  if (lock) lock(0, &state, &cookie);
}

}  // namespace packsync
