#include "updater/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winhttp.h>
#endif

namespace packsync {

namespace {

// libcurl hands over body pieces of up to CURLOPT_BUFFERSIZE, but decompressed pieces can be
// larger, so every piece is cut to this size before it reaches the caller.
constexpr std::size_t piece_size = 8192;
// How long one wait for the network may last before the stop flag is looked at again.
constexpr int poll_ms = 100;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw http_error("libcurl could not be initialised");
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A decimal integer and nothing else; anything else (a sign, a fraction, overflow) is empty.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

#ifdef _WIN32
// The proxy of the player's Windows settings, used when no proxy variable is set (libcurl reads
// those itself): the "https=" entry of a per-scheme list, or the one proxy for every scheme.
// Automatic configuration (WPAD, a .pac script) is not evaluated. Empty: connect directly.
std::string system_proxy() {
  // Windows looks environment names up without regard to case.
  for (const char* name : {"https_proxy", "all_proxy"})
    if (const char* v = std::getenv(name); v && *v) return {};
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config = {};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return {};
  const std::wstring list = config.lpszProxy ? config.lpszProxy : L"";
  for (LPWSTR s : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass})
    if (s) GlobalFree(s);
  std::wstring chosen;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find_first_of(L"; ", at), list.size());
    const std::wstring item = list.substr(at, end - at);
    at = end + 1;
    const size_t eq = item.find(L'=');
    if (eq == std::wstring::npos) {
      if (chosen.empty()) chosen = item;
    } else if (_wcsicmp(item.substr(0, eq).c_str(), L"https") == 0) {
      chosen = item.substr(eq + 1);
      break;
    }
  }
  if (chosen.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, chosen.data(), static_cast<int>(chosen.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, chosen.data(), static_cast<int>(chosen.size()), out.data(), n, nullptr, nullptr);
  return out;
}
#endif

}  // namespace

struct http_client::impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  // One transfer's state, reached from libcurl's callbacks.
  struct transfer {
    const handlers* h = nullptr;
    const std::atomic<int>* stop = nullptr;
    CURL* easy = nullptr;
    // The headers of the response being received; a redirect's are replaced by the next ones.
    std::optional<std::uint64_t> content_length;
    bool bad_length = false;
    bool encoded = false;
    std::uint64_t delivered = 0;
    bool head_sent = false;
    bool abandoned = false;
    bool cancelled = false;
    http_head head;
    std::exception_ptr error;

    bool stopping() const { return stop && stop->load() != 0; }

    // Builds the head and hands it to on_head; false when the caller abandons the transfer.
    bool send_head() {
      head_sent = true;
      if (bad_length) throw http_error("the response's content-length is not a decimal integer");
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      head.status = status;
      head.content_length = content_length;
      if (h->on_head && !h->on_head(head)) {
        abandoned = true;
        return false;
      }
      return true;
    }
  };

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<transfer*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t.content_length.reset();
      t.bad_length = false;
      t.encoded = false;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-length") {
        t.content_length = parse_decimal(value);
        t.bad_length = !t.content_length;
      } else if (name == "content-encoding") {
        t.encoded = !value.empty() && lower(value) != "identity";
      }
    }
    return size * count;
  }

  // Exceptions must not cross libcurl's C frames: they are kept and rethrown by get().
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<transfer*>(self);
    const std::size_t n = size * count;
    try {
      if (!t.head_sent && !t.send_head()) return 0;
      // libcurl's count lags one read behind on a chunked body; an unencoded body's own length is
      // the exact wire count, so it is taken whenever there is no content-encoding.
      curl_off_t wire = 0;
      curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &wire);
      for (std::size_t at = 0; at < n; at += piece_size) {
        const std::string_view piece(data + at, std::min(piece_size, n - at));
        t.delivered += piece.size();
        const std::uint64_t received = t.encoded ? static_cast<std::uint64_t>(wire) : t.delivered;
        if (t.h->on_chunk && !t.h->on_chunk(piece, received)) {
          t.abandoned = true;
          return 0;
        }
      }
    } catch (...) {
      t.error = std::current_exception();
      return 0;
    }
    return n;
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<transfer*>(self);
    if (t.stopping()) t.cancelled = true;
    return t.cancelled ? 1 : 0;
  }
};

namespace {

void set(CURL* easy, CURLoption option, long value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw http_error("libcurl refused an option");
}
void set(CURL* easy, CURLoption option, const char* value) {
  if (curl_easy_setopt(easy, option, value) != CURLE_OK) throw http_error("libcurl refused an option");
}

}  // namespace

http_client::http_client(http_options options) : impl_(std::make_unique<impl>()) {
  init_curl_once();
  impl_->multi = curl_multi_init();
  impl_->easy = curl_easy_init();
  if (!impl_->multi || !impl_->easy) {
    if (impl_->easy) curl_easy_cleanup(impl_->easy);
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
    throw http_error("libcurl could not make a handle");
  }
  CURL* e = impl_->easy;
  try {
    set(e, CURLOPT_NOSIGNAL, 1L);
    set(e, CURLOPT_SSL_VERIFYPEER, 1L);
    set(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_bundle.empty()) set(e, CURLOPT_CAINFO, options.ca_bundle.c_str());
#ifdef _WIN32
    // Schannel otherwise fails whenever the revocation server cannot be reached.
    set(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (const std::string proxy = system_proxy(); !proxy.empty()) set(e, CURLOPT_PROXY, proxy.c_str());
#endif
#if CURL_AT_LEAST_VERSION(7, 85, 0)
    set(e, CURLOPT_PROTOCOLS_STR, "https");
    set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    set(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    set(e, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    set(e, CURLOPT_FOLLOWLOCATION, 1L);
    set(e, CURLOPT_MAXREDIRS, 5L);
    set(e, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    // A stall, not a slow but steady download, is what fails a transfer.
    set(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(e, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
    set(e, CURLOPT_ACCEPT_ENCODING, "");
    set(e, CURLOPT_BUFFERSIZE, static_cast<long>(piece_size));
    set(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, impl_->error_text);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &impl::on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &impl::on_body);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &impl::on_progress);
  } catch (...) {
    curl_easy_cleanup(impl_->easy);
    curl_multi_cleanup(impl_->multi);
    throw;
  }
}

http_client::~http_client() {
  curl_easy_cleanup(impl_->easy);
  curl_multi_cleanup(impl_->multi);
}

http_head http_client::get(const std::string& url, const handlers& h, const std::atomic<int>* stop) {
  impl& m = *impl_;
  impl::transfer t;
  t.h = &h;
  t.stop = stop;
  t.easy = m.easy;
  m.error_text[0] = '\0';
  curl_easy_setopt(m.easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(m.easy, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(m.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(m.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(m.easy, CURLOPT_XFERINFODATA, &t);

  // The multi interface keeps the connection cache across transfers and lets the wait for the
  // network be cut short, so the stop flag is seen within poll_ms even while nothing arrives.
  if (curl_multi_add_handle(m.multi, m.easy) != CURLM_OK) throw http_error("libcurl could not start a transfer");
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(m.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == m.easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (t.stopping()) {
      t.cancelled = true;
      break;
    }
    curl_multi_poll(m.multi, nullptr, 0, poll_ms, nullptr);
  }
  // Taking the handle out mid-transfer closes its connection; after a complete one the
  // connection stays in the cache for the next request.
  curl_multi_remove_handle(m.multi, m.easy);

  if (t.error) std::rethrow_exception(t.error);
  if (t.cancelled) throw http_error("the transfer was cancelled", true);
  if (t.abandoned) return t.head;
  if (result != CURLE_OK) {
    std::string text = url + ": " + (m.error_text[0] ? m.error_text : curl_easy_strerror(result));
    throw http_error(text);
  }
  // An empty body never reaches on_body.
  if (!t.head_sent) t.send_head();
  return t.head;
}

}  // namespace packsync
