#pragma once
// Test builds only (PACKSYNC_CRASH_TEST=ON, never a player's build): a crash that no C++ handler
// can catch, on request, for the tests of the launcher's crash report under wine.

namespace packsync {

// With PACKSYNC_TEST_CRASH=tick in the environment, the first call dereferences a null pointer.
void crash_if_asked();

}  // namespace packsync
