#pragma once
// Test builds only (PACKSYNC_CRASH_TEST=ON, never a player's build): a crash that no C++ handler
// can catch, on request, for the tests of the launcher's crash report under wine.

namespace packsync {

// The first call dereferences a null pointer when PACKSYNC_TEST_CRASH in the environment asks for
// it: "tick" on the calling thread, "thread" on a thread of its own, which the caller waits for.
void crash_if_asked();

}  // namespace packsync
