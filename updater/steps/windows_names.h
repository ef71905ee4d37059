#pragma once
// Pack names that Windows cannot hold as they are written, and pack names that it takes for one.
#include <string_view>

#include "updater/steps/change.h"

namespace packsync {

// Whether some component of `path` ("/" or "\" between components) is a name that Windows cannot
// hold, or holds only where its own programs (Explorer, VIPMud) cannot reach it: one ending in a
// dot or a space (the system strips those), one holding any of : < > " | ? * or a control
// character, or a device name (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, and the COM and
// LPT with a superscript digit), with or without an extension, in any letter case.
bool windows_cannot_hold(std::string_view path);

// Refuses the later of two entries that name one place: the same path twice, or with `fold_case`
// (a file system that ignores letter case) two paths that differ only in letter case. The first in
// the list wins; a later one would otherwise be fetched over it at every run. A refused entry
// names no place and takes none.
void refuse_later_twins(change_list& files, bool fold_case);

}  // namespace packsync
