#include "updater/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "updater/curl_setup.h"

namespace packsync {

namespace {

// libcurl hands over body pieces of up to CURLOPT_BUFFERSIZE, but decompressed pieces can be
// larger, so every piece is cut to this size before it reaches the caller.
constexpr std::size_t piece_size = 8192;
// How long one wait for the network may last before the stop flag is looked at again.
constexpr int poll_ms = 100;
// libcurl's own ceiling for streams on one connection.
constexpr long max_streams = 100;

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

// How a transfer that libcurl ended with `result` ended, for the caller's policy. No connection
// at all says nothing of the file; a connection that broke under the transfer does.
http_client::ending ending_of(CURLcode result, bool any_byte) {
  using ending = http_client::ending;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return ending::unreached;
    case CURLE_OPERATION_TIMEDOUT:
      return any_byte ? ending::broken : ending::unreached;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ending::broken;
    default:
      return ending::failed;
  }
}

// "bytes FIRST-LAST/SIZE": FIRST.
std::optional<std::uint64_t> range_start_of(std::string_view value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  return parse_decimal(trim(value.substr(0, value.find('-'))));
}

}  // namespace

struct http_client::impl {
  // One transfer's state, reached from libcurl's callbacks.
  struct transfer {
    const handlers* h = nullptr;
    const std::atomic<int>* stop = nullptr;
    CURL* easy = nullptr;
    // The headers of the response being received; a redirect's are replaced by the next ones.
    std::optional<std::uint64_t> content_length;
    bool bad_length = false;
    bool encoded = false;
    bool any_byte = false;
    std::string etag, last_modified;
    std::optional<std::uint64_t> range_start;
    std::optional<std::chrono::seconds> retry_after;
    // When a byte last came from any server, shared by every transfer of the client.
    std::chrono::steady_clock::time_point* heard = nullptr;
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
      head.etag = etag;
      head.last_modified = last_modified;
      head.range_start = range_start;
      head.retry_after = retry_after;
      if (h->on_head && !h->on_head(head)) {
        abandoned = true;
        return false;
      }
      return true;
    }
  };

  // An easy handle with its options set once, reused transfer after transfer.
  struct slot {
    CURL* easy = nullptr;
    char error_text[CURL_ERROR_SIZE] = {};
    transfer t;
    handlers h;
    std::uint64_t id = 0;
    curl_slist* headers = nullptr;
    ~slot() {
      if (easy) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
    }
  };

  http_options options;
  CURLM* multi = nullptr;
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<slot>> idle;
  std::unordered_map<CURL*, std::unique_ptr<slot>> running;
  // CURL_HTTP_VERSION_* of the last response; 0 until one has come.
  long version = 0;

  std::unique_ptr<slot> make_slot() {
    auto s = std::make_unique<slot>();
    s->easy = curl_easy_init();
    if (!s->easy) throw http_error("libcurl could not make a handle");
    try {
      curl_setup::common(s->easy, {options.ca_bundle, options.connect_timeout_s});
      curl_setup::for_download(s->easy, {options.stall_timeout_s, piece_size, &on_header, &on_body, &on_progress,
                                         s->error_text});
    } catch (const curl_setup::setup_error& e) {
      throw http_error(e.what());
    }
    return s;
  }

  void prepare(slot& s, const std::string& url, bool pipewait, const http_range& range) {
    s.t = transfer{};
    s.t.h = &s.h;
    s.t.easy = s.easy;
    s.t.heard = &heard;
    s.error_text[0] = '\0';
    try {
      curl_setup::request(s.easy, url, &s.t, pipewait, range.from, range.if_range, s.headers);
    } catch (const curl_setup::setup_error& e) {
      throw http_error(e.what());
    }
  }

  void begin(std::uint64_t id, const std::string& url, const handlers& h, const http_range& range, bool pipewait,
             const std::atomic<int>* stop);

  // Once the server's protocol is known: one connection for all on HTTP/2, a few on HTTP/1.1.
  void learn_version(CURL* easy) {
    long v = 0;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &v) != CURLE_OK || v == 0 || v == version) return;
    version = v;
    try {
      curl_setup::host_connections(multi, v >= CURL_HTTP_VERSION_2_0 ? 1 : options.http1_connections);
    } catch (const curl_setup::setup_error&) {
      // libcurl keeps the limit it had, which is at most as many connections
    }
  }

  std::string error_of(const slot& s, CURLcode result, const std::string& url) const {
    return url + ": " + (s.error_text[0] ? s.error_text : curl_easy_strerror(result));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<transfer*>(self);
    t.any_byte = true;
    *t.heard = std::chrono::steady_clock::now();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      t.content_length.reset();
      t.bad_length = false;
      t.encoded = false;
      t.etag.clear();
      t.last_modified.clear();
      t.range_start.reset();
      t.retry_after.reset();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-length") {
        t.content_length = parse_decimal(value);
        t.bad_length = !t.content_length;
      } else if (name == "content-encoding") {
        t.encoded = !value.empty() && lower(value) != "identity";
      } else if (name == "etag") {
        t.etag = value;
      } else if (name == "last-modified") {
        t.last_modified = value;
      } else if (name == "content-range") {
        t.range_start = range_start_of(value);
      } else if (name == "retry-after") {
        // a date instead of seconds is taken as no advice
        if (const auto v = parse_decimal(value); v && *v < 86400) t.retry_after = std::chrono::seconds(*v);
      }
    }
    return size * count;
  }

  // Exceptions must not cross libcurl's C frames: they are kept and rethrown by get().
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<transfer*>(self);
    const std::size_t n = size * count;
    *t.heard = std::chrono::steady_clock::now();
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

http_client::http_client(http_options options) : impl_(std::make_unique<impl>()) {
  init_curl_once();
  impl& m = *impl_;
  m.options = std::move(options);
  m.multi = curl_multi_init();
  if (!m.multi) throw http_error("libcurl could not make a handle");
  try {
    // As many connections as an HTTP/1.1 server gets, until the first response tells whether the
    // server takes many streams on one; PIPEWAIT keeps the first transfers from opening them
    // before the first connection has said so.
    curl_setup::multi(m.multi, std::clamp(m.options.streams, 1L, max_streams), std::max(m.options.http1_connections, 1L));
  } catch (...) {
    curl_multi_cleanup(m.multi);
    throw;
  }
}

http_client::~http_client() {
  cancel_all();
  impl_->idle.clear();
  curl_multi_cleanup(impl_->multi);
}

void http_client::impl::begin(std::uint64_t id, const std::string& url, const handlers& h, const http_range& range,
                              bool pipewait, const std::atomic<int>* stop) {
  std::unique_ptr<slot> s;
  if (idle.empty()) {
    s = make_slot();
  } else {
    s = std::move(idle.back());
    idle.pop_back();
  }
  s->id = id;
  s->h = h;
  try {
    prepare(*s, url, pipewait, range);
  } catch (...) {
    idle.push_back(std::move(s));
    throw;
  }
  s->t.stop = stop;
  if (curl_multi_add_handle(multi, s->easy) != CURLM_OK) {
    idle.push_back(std::move(s));
    throw http_error("libcurl could not start a transfer");
  }
  CURL* key = s->easy;
  running.emplace(key, std::move(s));
}

http_head http_client::get(const std::string& url, const handlers& h, const std::atomic<int>* stop) {
  // The one transfer's start cannot wait for a second connection: there is none.
  impl_->begin(0, url, h, {}, false, stop);
  for (;;) {
    if (stop && stop->load() != 0) {
      cancel_all();
      throw http_error("the transfer was cancelled", true);
    }
    for (ended& e : wait()) {
      if (e.thrown) std::rethrow_exception(e.thrown);
      switch (e.how) {
        case ending::complete:
        case ending::abandoned:
          return e.head;
        case ending::cancelled:
          throw http_error("the transfer was cancelled", true);
        default:
          throw http_error(e.error);
      }
    }
  }
}

void http_client::start(std::uint64_t id, const std::string& url, const handlers& h, const http_range& range) {
  // Without the wait every transfer started before the first connection is up opens its own.
  impl_->begin(id, url, h, range, true, nullptr);
}

std::chrono::steady_clock::time_point http_client::last_heard() const noexcept { return impl_->heard; }

std::vector<http_client::ended> http_client::wait() {
  impl& m = *impl_;
  std::vector<ended> out;
  for (int round = 0; round < 2 && out.empty() && !m.running.empty(); ++round) {
    if (round == 1) curl_multi_poll(m.multi, nullptr, 0, poll_ms, nullptr);
    int still = 0;
    const bool perform_ok = curl_multi_perform(m.multi, &still) == CURLM_OK;
    // The protocol is known with the first response's head; the caller may then start more.
    if (m.version == 0) {
      for (const auto& [easy, s] : m.running)
        if (s->t.any_byte) m.learn_version(easy);
      if (m.version != 0 && out.empty()) round = 2;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = m.running.find(msg->easy_handle);
      if (it == m.running.end()) continue;
      std::unique_ptr<impl::slot> s = std::move(it->second);
      m.running.erase(it);
      const CURLcode result = msg->data.result;
      curl_multi_remove_handle(m.multi, s->easy);
      impl::transfer& t = s->t;
      ended e;
      e.id = s->id;
      if (result == CURLE_OK) m.learn_version(s->easy);
      try {
        if (t.error) {
          e.thrown = t.error;
          std::rethrow_exception(t.error);
        }
        if (t.cancelled) {
          e.how = ending::cancelled;
        } else if (t.abandoned) {
          e.how = ending::abandoned;
        } else if (result != CURLE_OK) {
          e.how = ending_of(result, t.any_byte);
          char* url = nullptr;
          curl_easy_getinfo(s->easy, CURLINFO_EFFECTIVE_URL, &url);
          e.error = m.error_of(*s, result, url ? url : "");
        } else {
          if (!t.head_sent) t.send_head();
          e.how = t.abandoned ? ending::abandoned : ending::complete;
        }
      } catch (const std::exception& x) {
        e.how = ending::failed;
        e.error = x.what();
      } catch (...) {
        e.how = ending::failed;
      }
      e.head = t.head;
      m.idle.push_back(std::move(s));
      out.push_back(std::move(e));
    }
    if (!perform_ok && out.empty()) {
      // The multi handle itself is broken: nothing in flight can end any more.
      for (auto& [easy, s] : m.running) {
        curl_multi_remove_handle(m.multi, easy);
        ended e;
        e.id = s->id;
        e.how = ending::failed;
        e.error = "libcurl failed";
        out.push_back(std::move(e));
        m.idle.push_back(std::move(s));
      }
      m.running.clear();
    }
  }
  return out;
}

void http_client::cancel_all() noexcept {
  impl& m = *impl_;
  for (auto& [easy, s] : m.running) {
    curl_multi_remove_handle(m.multi, easy);
    m.idle.push_back(std::move(s));
  }
  m.running.clear();
}


std::size_t http_client::room() const noexcept {
  const impl& m = *impl_;
  if (m.version == 0) return static_cast<std::size_t>(std::max(m.options.http1_connections, 1L));
  const long n = m.version >= CURL_HTTP_VERSION_2_0 ? std::clamp(m.options.streams, 1L, max_streams)
                                                    : std::max(m.options.http1_connections, 1L);
  return static_cast<std::size_t>(n);
}

}  // namespace packsync
