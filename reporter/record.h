#pragma once
// Error records that carry a caught failure.
//
// spdlog's records hold only text, so the failure travels beside the record: log_error describes it
// once and leaves it in a thread-local slot for exactly the duration of the logging call, and the
// reporter's writers, which spdlog runs synchronously on the logging thread, read it from there.
// A record logged on another thread meanwhile never sees it.
#include <exception>
#include <string_view>

#include "reporter/traceback.h"

namespace packsync {

// Logs `message` at error level on the process-wide logger, with `failure` (may be null) attached.
void log_error(std::string_view message, const std::exception_ptr& failure);

// The failure attached to the record this thread is logging right now, or null.
const failure_report* attached_failure();

}  // namespace packsync
