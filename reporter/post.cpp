#include <curl/curl.h>
#include <filesystem>
#include <memory>
#include <string>

#include "reporter/pylog.h"
#include "updater/net/curl_setup.h"

namespace packsync {

namespace {

using easy_handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

std::string escaped(CURL* curl, const std::string& value) {
  std::unique_ptr<char, decltype(&curl_free)> text(curl_easy_escape(curl, value.data(), static_cast<int>(value.size())),
                                                   &curl_free);
  if (!text) throw std::bad_alloc();
  return text.get();
}

}  // namespace

long send_report(const std::string& url, const std::string& ca_bundle, const report_fields& fields) {
  easy_handle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return 0;
  CURL* h = curl.get();
  const std::string body = "Name=" + escaped(h, fields.name) + "&Version=" + escaped(h, fields.version) +
                           "&Log=" + escaped(h, fields.log) + "&Path=" + escaped(h, fields.path);

  // The endpoint is reached as the pack server is: the same certificate checks and proxy.
  curl_setup::common(h, {.ca_bundle = ca_bundle, .connect_timeout_s = 10});
  // A report is small; whatever takes longer than this is not going to arrive.
  curl_setup::post(h, url, body, 15);
  if (curl_easy_perform(h) != CURLE_OK) return 0;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

namespace {

void send(const pylog& reporter) {
  const auto cwd = std::filesystem::current_path().u8string();
  send_report(reporter.url, reporter.ca_bundle,
              {reporter.name, reporter.version, reporter.log.str(), std::string(cwd.begin(), cwd.end())});
}

}  // namespace

void pylog::post() {
  try {
    send(*this);
  } catch (...) {
    // Nobody is told: the user has already been asked and there is nothing more to do.
  }
}

}  // namespace packsync
