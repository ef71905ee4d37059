/*
 * Hands a caught failure to the log writers through a per-thread pointer, set only while the
 * logger call runs.
 */
#include "reporter/record.h"

#include <spdlog/spdlog.h>

namespace packsync {

namespace {

thread_local const failure_report* attached = nullptr;

// Clears the slot however the logging call ends.
class attachment {
 public:
  explicit attachment(const failure_report* report) { attached = report; }
  ~attachment() { attached = nullptr; }
  attachment(const attachment&) = delete;
  attachment& operator=(const attachment&) = delete;
};

}  // namespace

void log_error(std::string_view message, const std::exception_ptr& failure) {
  if (!failure) {
    spdlog::default_logger_raw()->error(message);
    return;
  }
  const failure_report report = describe(failure);
  // Declared after the report, so it is destroyed first: the pointer is cleared before what it
  // points to goes.
  attachment slot(&report);
  spdlog::default_logger_raw()->error(message);
}

const failure_report* attached_failure() { return attached; }

}  // namespace packsync
