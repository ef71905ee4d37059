#pragma once
// Crashes that no C++ handler can catch: on Windows an access violation, an illegal instruction,
// a stack overflow or any other SEH exception that nothing handles. The build picks the platform's
// file (crashes_windows.cpp; elsewhere crashes_other.cpp, which catches nothing).
#include <exception>
#include <functional>
#include <string>

namespace packsync {

// Shows `text` under `caption` with Yes and No; true on Yes.
using yes_no_question = std::function<bool(const std::string& text, const std::string& caption)>;

// From now on such a crash, on any thread, becomes one call of `report` with a failure that
// describes it (a system_failure, reporter/system_failure.h) and a way to ask the player that does
// not need the crashed program's windows. `report` runs on a thread of its own while the crashed
// thread waits, so that the crashed thread's windows get no more events meanwhile; then the
// process ends at once with status 0. A crash during `report` ends it at once too.
void catch_crashes(std::function<void(const std::exception_ptr& failure, const yes_no_question& ask)> report);

}  // namespace packsync
