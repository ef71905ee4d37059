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

// The exit status of a process that a crash ended without a report: the report showed no sign of
// life for some seconds (it may wait for a lock the crashed thread holds), or crashed itself.
inline constexpr int crash_unreported_status = 3;

// From now on such a crash, on any thread, and a call of std::terminate (an exception that escaped
// a thread, or left a noexcept function), becomes one call of `report` with a failure that
// describes it (a system_failure, reporter/system_failure.h) and a way to ask the player that does
// not need the crashed program's windows. `report` runs on a thread of its own, started here,
// while the crashed thread waits, so that the crashed thread's windows get no more events
// meanwhile; then the process ends at once with status 0. The wait is bounded: a report that
// stops showing signs of life, or a crash during `report`, ends the process with
// crash_unreported_status. Every thread started through start_worker (updater/steps/worker.h) is
// prepared for it, a stack overflow included. False when the system goes on swallowing crashes in
// timer callbacks (it does by default), which then never reach `report`.
bool catch_crashes(std::function<void(const std::exception_ptr& failure, const yes_no_question& ask)> report);

}  // namespace packsync
