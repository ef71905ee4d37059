#include <curl/curl.h>
#include <filesystem>
#include <memory>
#include <string>

#include "reporter/pylog.h"

namespace packsync {

namespace {

using easy_handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The endpoint's answer is of no interest, and libcurl would print it to stdout otherwise.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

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

  curl_easy_setopt(h, CURLOPT_URL, reporter.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  // A report is small; whatever takes longer than this is not going to arrive.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!reporter.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, reporter.ca_bundle.c_str());
  // libcurl sends application/x-www-form-urlencoded for a body given this way.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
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
