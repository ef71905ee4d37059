#include "updater/window/crash_test.h"

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "build_settings.h"
#include "traced/traced.h"
#include "updater/steps/worker.h"

namespace packsync {

namespace {

// Not inlined, so that the report's first frame names it.
[[gnu::noinline]] void dereference_null() {
  // volatile twice: the compiler must neither see that the pointer is null nor drop the write
  volatile int* volatile target = nullptr;
  *target = 1;
}

// Deeper than any stack: each frame keeps a page of its own alive. The compiler cannot see that
// the end is never reached.
volatile int deepest = 1 << 30;
[[gnu::noinline]] int recurse(int depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  if (depth >= deepest) return page[0];
  return recurse(depth + 1) + page[0];
}

[[noreturn, gnu::noinline]] void throw_out_of_thread() { throw std::runtime_error("a failure that nothing caught"); }

// A thread of ours, as every worker is prepared, that the calling thread waits for meanwhile, so
// that no stage box comes up beside the crash prompt.
template <typename Body>
void on_a_worker(Body body) {
  std::thread([body] {
    prepare_this_thread();
    body();
  }).join();
}

}  // namespace

void crash_if_asked() {
  static bool asked = false;
  if (asked) return;
  asked = true;
  const char* request = std::getenv("PACKSYNC_TEST_CRASH");
  if (!request) return;
  const char* only = std::getenv("PACKSYNC_TEST_CRASH_VERSION");
  if (only && std::string_view(only) != PACKSYNC_VERSION) return;
  const std::string_view r = request;
  if (r == "tick") dereference_null();
  if (r == "thread") on_a_worker(dereference_null);
  if (r == "throw") on_a_worker(throw_out_of_thread);
  if (r == "overflow") on_a_worker([] { recurse(0); });
  if (r == "heap" || r == "loader") {
    hold_system_lock(r);
    dereference_null();
  }
}

void fail_if_asked() {
  const char* request = std::getenv("PACKSYNC_TEST_CRASH");
  if (request && std::string_view(request) == "start")
    throw traced(std::runtime_error("The test build was asked to fail at its start."));
}

}  // namespace packsync
