#pragma once
// Worker threads of the updater.
//
// The GUI never waits for a worker; the process does, once, when the event loop is over, so no
// worker is cut off half-way through writing a sound file.
#include <functional>

namespace packsync {

// Runs `body` on a new thread. An exception that escapes `body` is caught and logged, so it cannot
// end the process.
void start_worker(std::function<void()> body);

// Waits until every worker started so far has returned.
void wait_for_workers();

}  // namespace packsync
