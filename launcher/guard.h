#pragma once
// The launcher's guard around the updater: a failure that escapes it becomes a question to the
// player and, if the player agrees, an error report.
#include <functional>

#include "reporter/pylog.h"

namespace packsync {

inline constexpr const char* crash_caption = "Oops.";
inline constexpr const char* crash_prompt =
    "I've managed to catch an error during program execution. I can email this to the developer for you if you'd "
    "like, but please be aware, for data protection reasons, we may see the path on which you ran the program. Are you "
    "sure you want to email the error to the developer?";

// Runs `entry` (the updater's main). If a failure escapes it: its message on standard output, an
// application object if none is left, the "Error" record with the failure in `reporter`'s log, the
// crash prompt, and `reporter.post()` only on Yes. Then waits for the updater's worker threads.
// Returns the process's exit status: 0 once the player has been told (whatever was answered),
// no_window_system_status when no window could be shown to tell anyone. A crash that no C++
// handler catches (launcher/crashes.h) is logged, asked about and posted in the same way, with the
// system's own message box, and ends the process with status 0.
inline constexpr int no_window_system_status = 1;
int run_guarded(pylog& reporter, const std::function<int()>& entry);

}  // namespace packsync
