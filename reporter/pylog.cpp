#include "reporter/pylog.h"

#include <algorithm>
#include <curl/curl.h>
#include <mutex>
#include <spdlog/spdlog.h>

#include "build_settings.h"
#include "reporter/sinks.h"

namespace packsync {

namespace {

// Reporters are made and dropped on one thread in practice, but the logger's writer list is shared.
std::mutex config_lock;

// spdlog's own default logger (unnamed, writing to the console) counts as not configured yet: the
// process's error log goes into the reporter's buffer, not onto a console nobody reads.
std::shared_ptr<spdlog::logger> root_logger() {
  auto current = spdlog::default_logger();
  if (current && current->name() == "root") return current;
  auto root = std::make_shared<spdlog::logger>("root");
  spdlog::set_default_logger(root);
  return root;
}

}  // namespace

pylog::pylog(std::string u, std::string n, std::string v)
    : url(std::move(u)), name(std::move(n)), version(std::move(v)), ca_bundle(PACKSYNC_CA_BUNDLE) {
  // Made before any other thread exists, which libcurl's global set-up needs.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::lock_guard guard(config_lock);
  auto root = root_logger();
  root->set_level(spdlog::level::err);
  plain_ = make_plain_sink(log);
  root->sinks().push_back(plain_);
  json_ = make_json_sink(log);
  root->sinks().push_back(json_);
}

pylog::~pylog() {
  {
    std::lock_guard guard(config_lock);
    if (auto root = spdlog::default_logger()) {
      auto& sinks = root->sinks();
      std::erase_if(sinks, [this](const auto& sink) { return sink == plain_ || sink == json_; });
    }
  }
  curl_global_cleanup();
}

}  // namespace packsync
