#pragma once
// The updater's entry: runs the whole update in its window and returns when the window is gone.

namespace packsync {

// Creates the application object and the window, runs the event loop, and returns when the loop
// has ended and every worker thread has returned. Failures before the loop starts (the toolkit
// cannot start, the window cannot be made) leave this function as exceptions.
int main();

}  // namespace packsync
