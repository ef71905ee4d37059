#include "updater/window/crash_test.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "traced/traced.h"

namespace packsync {

namespace {

// Not inlined, so that the report's first frame names it.
[[gnu::noinline]] void dereference_null() {
  // volatile twice: the compiler must neither see that the pointer is null nor drop the write
  volatile int* volatile target = nullptr;
  *target = 1;
}

}  // namespace

void crash_if_asked() {
  static bool asked = false;
  if (asked) return;
  asked = true;
  const char* request = std::getenv("PACKSYNC_TEST_CRASH");
  if (!request) return;
  if (std::string_view(request) == "tick") dereference_null();
  // The GUI thread waits meanwhile, so that no stage box comes up beside the crash prompt.
  if (std::string_view(request) == "thread") std::thread(dereference_null).join();
}

void fail_if_asked() {
  const char* request = std::getenv("PACKSYNC_TEST_CRASH");
  if (request && std::string_view(request) == "start")
    throw traced(std::runtime_error("The test build was asked to fail at its start."));
}

}  // namespace packsync
