#pragma once
// Test builds only (PACKSYNC_CRASH_TEST=ON, never a player's build): a crash that no C++ handler
// can catch, on request, for the tests of the launcher's crash report under wine.
#include <string_view>

namespace packsync {

// The first call crashes when PACKSYNC_TEST_CRASH in the environment asks for it: "tick"
// dereferences a null pointer on the calling thread; "thread" does so on a worker thread, "throw"
// lets an exception escape one (std::terminate), "overflow" recurses on one until its stack is
// gone, and the caller waits for that thread; "heap" and "loader" dereference a null pointer on the
// calling thread while it holds the process heap's lock or the loader's.
void crash_if_asked();

// Takes the process heap's lock ("heap") or the loader's ("loader") and keeps it
// (crash_test_windows.cpp).
void hold_system_lock(std::string_view which);

}  // namespace packsync
