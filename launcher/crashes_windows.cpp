#include "launcher/crashes.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "reporter/frames.h"
#include "reporter/system_failure.h"

namespace packsync {

namespace {

std::function<void(const std::exception_ptr&, const yes_no_question&)> reporter_call;
std::atomic<bool> crashed{false};
std::atomic<DWORD> reporting_thread{0};

// C++ throws travel as SEH exceptions too (GCC's and MSVC's codes); one that nothing catches is
// std::terminate's, not ours.
constexpr DWORD gcc_throw = 0x20474343;
constexpr DWORD msvc_throw = 0xe06d7363;

const char* name_of(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_IN_PAGE_ERROR: return "in-page error";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW: return "integer overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "misaligned data";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "array bounds exceeded";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case STATUS_HEAP_CORRUPTION: return "heap corruption";
    case STATUS_STACK_BUFFER_OVERRUN: return "stack buffer overrun";
    default: return "system exception";
  }
}

std::string describe(const EXCEPTION_RECORD& record) {
  char text[160];
  std::snprintf(text, sizeof text, "%s (0x%08lx)", name_of(record.ExceptionCode),
                static_cast<unsigned long>(record.ExceptionCode));
  std::string out = text;
  if ((record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record.ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
      record.NumberParameters >= 2) {
    const ULONG_PTR kind = record.ExceptionInformation[0];
    std::snprintf(text, sizeof text, " %s address 0x%llx",
                  kind == 0 ? "reading" : kind == 8 ? "executing" : "writing",
                  static_cast<unsigned long long>(record.ExceptionInformation[1]));
    out += text;
  }
  return out + " at " + describe_frame(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
}

// The crashed thread's stack, walked from the context of the crash with the unwind data that
// every x64 module carries: where it stopped, then each caller's return address.
std::vector<std::uintptr_t> frames_of(const CONTEXT& crash, const EXCEPTION_RECORD& record) {
  std::vector<std::uintptr_t> frames;
#if defined(__x86_64__) || defined(_M_X64)
  CONTEXT context = crash;
  for (int depth = 0; depth < 64 && context.Rip; ++depth) {
    frames.push_back(static_cast<std::uintptr_t>(context.Rip));
    DWORD64 image = 0;
    if (PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image, nullptr)) {
      void* handler_data = nullptr;
      DWORD64 frame = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, context.Rip, function, &context, &handler_data, &frame, nullptr);
    } else {
      // A function without unwind data (a leaf, or a call to address 0): its return address is on
      // top of the stack.
      if (!context.Rsp || context.Rsp % 8) break;
      context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
      context.Rsp += 8;
    }
  }
#else
  (void)crash;
#endif
  if (frames.empty()) frames.push_back(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress));
  return frames;
}

std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The system's own box, owned by no window: the crashed program's windows and its toolkit may be
// in any state, and their thread waits.
bool ask_player(const std::string& text, const std::string& caption) {
  constexpr UINT style = MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST;
  return MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), style) == IDYES;
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  if (record.ExceptionCode == gcc_throw || record.ExceptionCode == msvc_throw) return EXCEPTION_CONTINUE_SEARCH;
  if (crashed.exchange(true)) {
    // The report itself crashed: nothing more can be done. Another thread crashed meanwhile:
    // it waits until the first report has ended the process.
    if (GetCurrentThreadId() == reporting_thread.load()) TerminateProcess(GetCurrentProcess(), 0);
    for (;;) Sleep(INFINITE);
  }
  std::exception_ptr failure;
  try {
    failure = std::make_exception_ptr(system_failure(describe(record), frames_of(*info->ContextRecord, record)));
  } catch (...) {
    failure = std::make_exception_ptr(system_failure(name_of(record.ExceptionCode), {}));
  }
  try {
    std::thread([failure] {
      reporting_thread.store(GetCurrentThreadId());
      try {
        reporter_call(failure, ask_player);
      } catch (...) {
        // the report failed as well; the process still ends
      }
    }).join();
  } catch (...) {
    // no thread could be started
  }
  TerminateProcess(GetCurrentProcess(), 0);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void catch_crashes(std::function<void(const std::exception_ptr&, const yes_no_question&)> report) {
  reporter_call = std::move(report);
  SetUnhandledExceptionFilter(on_crash);
  // By default Windows swallows a crash in a timer's callback and goes on in whatever state it
  // left; Microsoft advises turning that off before timers are used.
  BOOL suppress = FALSE;
  SetUserObjectInformationW(GetProcessWindowStation(), UOI_TIMERPROC_EXCEPTION_SUPPRESSION, &suppress, sizeof suppress);
}

}  // namespace packsync
