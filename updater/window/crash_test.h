#pragma once
// Test builds only (PACKSYNC_CRASH_TEST=ON, never a player's build): a crash that no C++ handler
// can catch, or a failure that leaves the updater's entry, on request, for the tests of the
// launcher's crash prompt and the error report it sends.
#include <string_view>

namespace packsync {

// The first call crashes when PACKSYNC_TEST_CRASH in the environment asks for it: "tick"
// dereferences a null pointer on the calling thread; "thread" does so on a worker thread, "throw"
// lets an exception escape one (std::terminate), "overflow" recurses on one until its stack is
// gone, and the caller waits for that thread; "heap" and "loader" dereference a null pointer on the
// calling thread while it holds the process heap's lock or the loader's. With
// PACKSYNC_TEST_CRASH_VERSION set, only the version it names crashes (a new version, started by
// the old one with the old one's environment).
void crash_if_asked();

// Takes the process heap's lock ("heap") or the loader's ("loader") and keeps it
// (crash_test_windows.cpp).
void hold_system_lock(std::string_view which);

// Throws a failure that nothing in the updater catches when PACKSYNC_TEST_CRASH is "start": the
// launcher's error path on every system, where a crash is caught only on Windows.
void fail_if_asked();

}  // namespace packsync
