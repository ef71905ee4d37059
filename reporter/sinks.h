#pragma once
// The reporter's two writers: every record in a plain block and as one JSON line.
#include <memory>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <string>

#include "reporter/buffer.h"
#include "reporter/traceback.h"

namespace packsync {

// "LEVEL:logger:message", then the failure's traceback lines if one is attached, then a line break.
std::string plain_record(const spdlog::details::log_msg& msg, const failure_report* failure);

// The same record as one JSON object on one line: time (UTC), level, logger, message and, with an
// attached failure, its type, message and traceback.
std::string json_record(const spdlog::details::log_msg& msg, const failure_report* failure);

// Writers that append each record to `buffer` in one piece; `buffer` must outlive them.
std::shared_ptr<spdlog::sinks::sink> make_plain_sink(log_buffer& buffer);
std::shared_ptr<spdlog::sinks::sink> make_json_sink(log_buffer& buffer);

}  // namespace packsync
