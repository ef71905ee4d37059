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

void send(const pylog& reporter) {
  easy_handle curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return;
  CURL* h = curl.get();
  const auto cwd = std::filesystem::current_path().u8string();
  const std::string path(cwd.begin(), cwd.end());
  const std::string body = "Name=" + escaped(h, reporter.name) + "&Version=" + escaped(h, reporter.version) +
                           "&Log=" + escaped(h, reporter.log.str()) + "&Path=" + escaped(h, path);

  // The endpoint is reached as the pack server is: the same certificate checks and proxy.
  curl_setup::common(h, {.ca_bundle = reporter.ca_bundle, .connect_timeout_s = 10});
  // A report is small; whatever takes longer than this is not going to arrive.
  curl_setup::post(h, reporter.url, body, 15);
  curl_easy_perform(h);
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
