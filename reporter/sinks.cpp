/*
 * Turns log records into text and appends them to the reporter's buffer, in a plain or a JSON
 * form. The logger calls the sink on the logging thread, where the sink picks up the failure
 * attached to that thread. It passes record and failure to the format function it was built with
 * and appends the finished string in one call.
 */
#include "reporter/sinks.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>

#include "reporter/record.h"

namespace packsync {

namespace {

std::string level_name(spdlog::level::level_enum level) {
  const auto name = spdlog::level::to_string_view(level);
  std::string upper(name.data(), name.size());
  // toupper takes only unsigned char values or EOF, so a negative char must be converted first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string payload(const spdlog::details::log_msg& msg) { return {msg.payload.data(), msg.payload.size()}; }

std::string iso_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const std::tm utc = spdlog::details::os::gmtime(system_clock::to_time_t(time));
  // Takes off the whole seconds: 5250 ms since the epoch leaves 250.
  const auto millis = duration_cast<milliseconds>(since_epoch - duration_cast<seconds>(since_epoch)).count();
  char text[64];
  // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

using record_format = std::string (*)(const spdlog::details::log_msg&, const failure_report*);

// No lock of its own: the buffer's lock is the one that keeps records whole.
class buffer_sink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  buffer_sink(log_buffer& buffer, record_format format) : buffer_(buffer), format_(format) {}

 protected:
  // Can run on several threads at once, as null_mutex locks nothing; it may not keep state of its
  // own between records.
  void sink_it_(const spdlog::details::log_msg& msg) override { buffer_.append(format_(msg, attached_failure())); }
  void flush_() override {}

 private:
  log_buffer& buffer_;
  record_format format_;
};

}  // namespace

std::string plain_record(const spdlog::details::log_msg& msg, const failure_report* failure) {
  std::string block = level_name(msg.level) + ":" + std::string(msg.logger_name.data(), msg.logger_name.size()) +
                      ":" + payload(msg);
  // The traceback has no final line break, so the one added below ends the block in both cases.
  if (failure) block += "\n" + failure->traceback;
  return block + "\n";
}

std::string json_record(const spdlog::details::log_msg& msg, const failure_report* failure) {
  // ordered_json keeps the keys in the order given here; the plain json type would sort them.
  nlohmann::ordered_json record = {
      {"time", iso_time(msg.time)},
      {"level", level_name(msg.level)},
      {"logger", std::string(msg.logger_name.data(), msg.logger_name.size())},
      {"message", payload(msg)},
  };
  // Without a failure these keys are absent, not null.
  if (failure) {
    record["exc_type"] = failure->type;
    record["exc_message"] = failure->message;
    record["traceback"] = failure->traceback;
  }
  // Messages and paths need not be valid UTF-8; a bad byte must not cost the whole record.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::shared_ptr<spdlog::sinks::sink> make_plain_sink(log_buffer& buffer) {
  return std::make_shared<buffer_sink>(buffer, &plain_record);
}

std::shared_ptr<spdlog::sinks::sink> make_json_sink(log_buffer& buffer) {
  return std::make_shared<buffer_sink>(buffer, &json_record);
}

}  // namespace packsync
