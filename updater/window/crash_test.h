#pragma once
// Test builds only (PACKSYNC_CRASH_TEST=ON, never a player's build): a crash that no C++ handler
// can catch, or a failure that leaves the updater's entry, on request, for the tests of the
// launcher's crash prompt and the error report it sends.

namespace packsync {

// The first call dereferences a null pointer when PACKSYNC_TEST_CRASH in the environment asks for
// it: "tick" on the calling thread, "thread" on a thread of its own, which the caller waits for.
void crash_if_asked();

// Throws a failure that nothing in the updater catches when PACKSYNC_TEST_CRASH is "start": the
// launcher's error path on every system, where a crash is caught only on Windows.
void fail_if_asked();

}  // namespace packsync
