// Elsewhere the crash tests hold no system lock: the crash alone.
#include "updater/window/crash_test.h"

namespace packsync {

void hold_system_lock(std::string_view) {}

}  // namespace packsync
