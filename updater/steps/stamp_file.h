#pragma once
// A local file's modification time set to the pack's stamp for it.
#include <string>

#include "updater/steps/change.h"

namespace packsync {

// Sets the file's time to `s` when it is a time. The pack's stamps carry fractions that not
// every file system keeps (FAT and exFAT keep 2-second steps), and the next run fetches a file
// again when its time is below the stamp: the time is rounded up until the file reads as at
// least as new as the stamp. fs::fs_error when it cannot be set.
void stamp_file(const std::string& local, const stamp& s);

}  // namespace packsync
