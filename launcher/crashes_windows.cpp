#include "launcher/crashes.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <typeinfo>
#include <utility>
#include <vector>

#include "reporter/frames.h"
#include "reporter/system_failure.h"
#include "updater/steps/worker.h"

namespace packsync {

namespace {

// C++ throws travel as SEH exceptions too (GCC's and MSVC's codes); one that nothing catches is
// for the C runtime's own filter, which hands it to std::terminate.
constexpr DWORD gcc_throw = 0x20474343;
constexpr DWORD msvc_throw = 0xe06d7363;

// Room kept on every thread of ours for the filter after a stack overflow: the system's dispatch
// and the filter's own small frame. Without it the filter runs on what is left of the overflowed
// stack, and a second overflow there is not dispatched at all.
constexpr ULONG stack_kept_for_crashes = 64 * 1024;

// How long the crashed thread waits for the report without a sign of life from it (the reporter
// may need a lock that the crashed thread holds: the process heap's, the loader's), and how long
// the report itself may take to send, before the process ends unreported.
constexpr ULONGLONG quiet_limit_ms = 10000;
constexpr ULONGLONG post_limit_ms = 30000;

std::function<void(const std::exception_ptr&, const yes_no_question&)> reporter_call;
LPTOP_LEVEL_EXCEPTION_FILTER runtime_filter = nullptr;

// What the crashed thread leaves for the reporter, in static storage: the filter needs neither the
// heap nor a new thread, either of which may wait for a lock that the crashed thread holds.
EXCEPTION_RECORD crash_record;
CONTEXT crash_context;
std::exception_ptr terminated_by;  // what std::terminate was handling, if anything
bool terminated = false;

enum class phase : int { armed, reporting, asking, posting, done };
std::atomic<phase> now{phase::armed};
std::atomic<ULONGLONG> last_sign_of_life{0};
std::atomic<DWORD> crashed_thread{0};
DWORD reporter_id = 0;
HANDLE wake = nullptr;
HANDLE reported = nullptr;

void alive() { last_sign_of_life.store(GetTickCount64()); }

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
// every x64 module carries: where it stopped, then each caller's return address. The crashed
// thread waits meanwhile, so its stack stays as it was.
std::vector<std::uintptr_t> frames_of(const CONTEXT& crash, std::uintptr_t fallback) {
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
      // A function without unwind data: a leaf or a call to address 0, whose return address is on
      // top of the stack, or the stack probe that a big frame calls (where an overflow faults),
      // which has pushed two registers first. The first of those slots that points into code with
      // unwind data is the return address.
      if (!context.Rsp || context.Rsp % 8) break;
      const auto* slots = reinterpret_cast<const DWORD64*>(context.Rsp);
      int taken = 0;
      for (int slot = 0; slot < 3; ++slot) {
        DWORD64 base = 0;
        if (RtlLookupFunctionEntry(slots[slot], &base, nullptr)) {
          taken = slot;
          break;
        }
      }
      context.Rip = slots[taken];
      context.Rsp += 8 * static_cast<DWORD64>(taken + 1);
    }
  }
#else
  (void)crash;
#endif
  if (frames.empty() && fallback) frames.push_back(fallback);
  return frames;
}

// A failure that std::terminate ended: where terminate was called, with what it was handling
// nested in it (an exception that escaped a thread, or left a noexcept function).
class terminate_failure : public system_failure, public std::nested_exception {
 public:
  using system_failure::system_failure;
};

std::exception_ptr failure_of_crash() {
  try {
    if (!terminated)
      return std::make_exception_ptr(
          system_failure(describe(crash_record), frames_of(crash_context, reinterpret_cast<std::uintptr_t>(crash_record.ExceptionAddress))));
    std::vector<std::uintptr_t> frames = frames_of(crash_context, 0);
    if (!terminated_by) return std::make_exception_ptr(terminate_failure("std::terminate called", std::move(frames)));
    try {
      std::rethrow_exception(terminated_by);
    } catch (const std::exception& e) {
      // constructed here, so that it holds the exception being handled
      return std::make_exception_ptr(terminate_failure(std::string("std::terminate called: ") + e.what(), std::move(frames)));
    } catch (...) {
      return std::make_exception_ptr(terminate_failure("std::terminate called", std::move(frames)));
    }
  } catch (...) {
    return std::make_exception_ptr(system_failure(terminated ? "std::terminate called" : name_of(crash_record.ExceptionCode), {}));
  }
}

std::wstring wide(const std::string& text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// Ticks while the box's own message loop runs: the sign of life that lets the crashed thread wait
// for as long as the player takes to answer.
void CALLBACK box_alive(HWND, UINT, UINT_PTR, DWORD) { alive(); }

// The system's own box, owned by no window: the crashed program's windows and its toolkit may be
// in any state, and their thread waits.
bool ask_player(const std::string& text, const std::string& caption) {
  constexpr UINT style = MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST;
  const std::wstring t = wide(text), c = wide(caption);
  now.store(phase::asking);
  alive();
  const UINT_PTR timer = SetTimer(nullptr, 0, 500, box_alive);
  const bool yes = MessageBoxW(nullptr, t.c_str(), c.c_str(), style) == IDYES;
  if (timer) KillTimer(nullptr, timer);
  // Whatever follows is the report being sent, which libcurl bounds itself.
  now.store(phase::posting);
  alive();
  return yes;
}

// Started before anything can crash, so that a crash never needs a new thread: making one takes
// the loader's lock and the process heap's, which the crashed thread may hold.
DWORD WINAPI reporter_thread(void*) {
  ULONG keep = stack_kept_for_crashes;
  SetThreadStackGuarantee(&keep);
  WaitForSingleObject(wake, INFINITE);
  alive();
  try {
    reporter_call(failure_of_crash(), ask_player);
  } catch (...) {
    // the report failed as well; the process still ends
  }
  now.store(phase::done);
  SetEvent(reported);
  return 0;
}

[[noreturn]] void end_now(UINT status) {
  TerminateProcess(GetCurrentProcess(), status);
  for (;;) Sleep(INFINITE);  // TerminateProcess does not return for the calling process
}

// The crashed thread, with the record of its crash stored: wakes the reporter and waits for it,
// then ends the process. Bounded: the report must show a sign of life every quiet_limit_ms (the
// prompt ticks while it is up), and once answered be sent within post_limit_ms.
[[noreturn]] void wait_for_report() {
  if (!wake || !reported) end_now(crash_unreported_status);
  alive();
  now.store(phase::reporting);
  SetEvent(wake);
  for (;;) {
    if (WaitForSingleObject(reported, 200) == WAIT_OBJECT_0) end_now(0);
    const ULONGLONG quiet = GetTickCount64() - last_sign_of_life.load();
    if (quiet > (now.load() == phase::posting ? post_limit_ms : quiet_limit_ms)) end_now(crash_unreported_status);
  }
}

// Claims the crash for this thread. A second crash on the same thread (inside the filter or the
// terminate handler) or on the reporter's ends the process at once; one on another thread waits,
// since the first crash's report ends the process.
void claim_crash() {
  const DWORD me = GetCurrentThreadId();
  DWORD first = 0;
  if (crashed_thread.compare_exchange_strong(first, me)) return;
  if (first == me || me == reporter_id) end_now(crash_unreported_status);
  for (;;) Sleep(INFINITE);
}

LONG WINAPI on_crash(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code == gcc_throw || code == msvc_throw)
    return runtime_filter ? runtime_filter(info) : EXCEPTION_CONTINUE_SEARCH;
  claim_crash();
  crash_record = *info->ExceptionRecord;
  crash_context = *info->ContextRecord;
  wait_for_report();
}

[[noreturn]] void on_terminate() {
  claim_crash();
  // Copying the pointer takes no memory: it counts one more owner of the exception.
  terminated_by = std::current_exception();
  terminated = true;
  RtlCaptureContext(&crash_context);
  wait_for_report();
}

// Every thread of ours: room for the filter after an overflow, and the terminate handler, which
// MSVC's runtime keeps per thread.
void prepare_thread() {
  ULONG keep = stack_kept_for_crashes;
  SetThreadStackGuarantee(&keep);
  std::set_terminate(on_terminate);
}

}  // namespace

bool catch_crashes(std::function<void(const std::exception_ptr&, const yes_no_question&)> report) {
  reporter_call = std::move(report);
  wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  reported = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake && reported) {
    if (HANDLE h = CreateThread(nullptr, 0, reporter_thread, nullptr, 0, &reporter_id)) CloseHandle(h);
  }
  prepare_thread();
  on_every_thread(prepare_thread);
  // The C runtime's own filter, which ours replaces, is the one that hands an uncaught C++ throw
  // on to std::terminate.
  runtime_filter = SetUnhandledExceptionFilter(on_crash);
  // By default Windows swallows a crash in a timer's callback and goes on in whatever state it
  // left; Microsoft advises turning that off, for the process, before timers are used.
  BOOL suppress = FALSE;
  return SetUserObjectInformationW(GetCurrentProcess(), UOI_TIMERPROC_EXCEPTION_SUPPRESSION, &suppress, sizeof suppress) != 0;
}

}  // namespace packsync
