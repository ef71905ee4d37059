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

// `prepare` runs first on every worker thread started from now on, and wherever
// prepare_this_thread() is called (the launcher readies threads for its crash report so).
void on_every_thread(void (*prepare)());
void prepare_this_thread();

// Waits until every worker started so far has returned.
void wait_for_workers();

}  // namespace packsync
