#pragma once
// The launcher: packsync.exe in the program's folder, beside app\ (updater/fs/versions.h). It links
// nothing of the program (kernel32 and the C runtime alone on Windows), reads the pointer, counts a
// start of a version on trial before it makes it, goes back from one that did not start, and runs
// the chosen version's entry (launcher/entry.h) in its own process. On Linux it is packsync-start,
// the stand-in that the tests drive, the same code over the POSIX file operations.
#include <string>

namespace packsync::launcher {

// Runs the version and returns its exit status. False, with `why`, when its entry cannot be loaded
// (a file missing or damaged): nothing of it has run then.
bool run_version(const std::string& folder, int& status, std::string& why);
// Tells the player that nothing could be started, with the system's means alone.
void report(const std::string& text);
// Catches the launcher's own crashes until the version's guard takes over: told, not sent to the
// system's error reporting.
void catch_own_crashes();

// The whole start; the exit status.
int launch();

}  // namespace packsync::launcher
