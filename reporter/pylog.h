#pragma once
// The error reporter: from its construction on, every error record of the process is kept in `log`,
// and `post` sends that log to the developer's endpoint.
#include <memory>
#include <spdlog/sinks/sink.h>
#include <string>

#include "reporter/buffer.h"
#include "reporter/record.h"

namespace packsync {

// One report, as pylog::post sends it: the form fields Name, Version, Log and Path posted to `url`
// (trusting the CAs of `ca_bundle`, or the system's store when empty). The answer's HTTP status,
// or 0 when none came.
struct report_fields {
  std::string name, version, log, path;
};
long send_report(const std::string& url, const std::string& ca_bundle, const report_fields& fields);

// One per process, made before anything logs and kept until the end. The process-wide logger is
// spdlog's default logger, named "root", at level error; the reporter adds its two writers to it and
// takes them off again when it goes (no other thread may be logging then).
class pylog {
 public:
  pylog(std::string url, std::string name, std::string version);
  ~pylog();
  pylog(const pylog&) = delete;
  pylog& operator=(const pylog&) = delete;

  // Sends name, version, the whole log and the working directory as a form POST to `url`. Never
  // throws, shows nothing, gives up after about 15 seconds; whether it arrived is not known.
  void post();

  std::string url;
  std::string name;
  std::string version;
  log_buffer log;
  // PEM file of the CAs that `post` trusts; empty: the system's store. Set from the build setting.
  std::string ca_bundle;

 private:
  std::shared_ptr<spdlog::sinks::sink> plain_;
  std::shared_ptr<spdlog::sinks::sink> json_;
};

}  // namespace packsync
