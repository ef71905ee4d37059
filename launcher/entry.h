#pragma once
// What each version's folder starts: the reporter, the self-update's first look at the pointer, and
// the updater under the guard (launcher/guard.h). On Windows it is packsync.dll in the version's
// folder, which the launcher (packsync.exe, launcher/launch.h) loads into its own process, so that
// the working folder, the command line and the process are the player's start itself; on Linux the
// program calls it from its main.
extern "C" int packsync_run();
