// The HTTPS client's transfer loop: easy handles kept for reuse, many transfers at once on one
// multi handle, and how each transfer ended.
#include "updater/net/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "updater/net/curl_setup.h"
#include "updater/net/https_transfer.h"

namespace packsync {

namespace {

using https_detail::piece_size;
using https_detail::transfer;

// How long one wait for the network may last before the stop flag is looked at again.
constexpr int poll_ms = 100;
// More in flight than this would only hold memory (a receive buffer each) for transfers waiting for
// a free stream: at 300 ms, 256 streams fetch 2,000 small files in 8 round trips.
constexpr long max_streams = 1024;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw http_error("libcurl could not be initialised");
  });
}

// How a transfer that libcurl ended with `result` ended, for the caller's policy. No server
// reached at all says nothing of the file; a transfer that failed once a server had answered
// (any hop), or after its request had been sent, does.
http_client::ending ending_of(CURLcode result, CURL* easy, bool any_byte) {
  using ending = http_client::ending;
  // A proxy's refusal to open the tunnel: a 5xx (502 from squid while the server is down) says
  // the server is out of reach; anything else (407, 403) says the proxy will not carry it at all.
  long proxy_code = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_code);
  if (proxy_code != 0 && (proxy_code < 200 || proxy_code > 299))
    return proxy_code >= 500 ? ending::unreached : ending::failed;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return any_byte ? ending::broken : ending::unreached;
    case CURLE_OPERATION_TIMEDOUT: {
      // The request went out (the connection and its TLS were up) and no answer came.
      curl_off_t sent = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
      return any_byte || sent > 0 ? ending::broken : ending::unreached;
    }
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

}  // namespace

struct http_client::impl {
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
  // Over HTTP/2: the connections libcurl may open, the streams the server allows on one (0 until
  // the first connection has been seen full), what the caller has still to start, and of the
  // transfers that ended since `allowed` last changed, how many, and their microseconds waiting
  // for the first byte and in all.
  struct {
    long allowed = 1;
    std::size_t per_connection = 0;
    std::size_t ahead = 0;
    std::size_t ended = 0;
    double waited = 0, lived = 0;
  } lanes;

  std::unique_ptr<slot> make_slot() {
    auto s = std::make_unique<slot>();
    s->easy = curl_easy_init();
    if (!s->easy) throw http_error("libcurl could not make a handle");
    try {
      curl_setup::common(s->easy, {options.ca_bundle, options.connect_timeout_s});
      curl_setup::for_download(s->easy, {options.stall_timeout_s, piece_size, &https_detail::on_header,
                                         &https_detail::on_body, &https_detail::on_progress, s->error_text});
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
      curl_setup::request(s.easy, url, &s.t, pipewait, range.from, range.if_range, range.identity, s.headers);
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
      curl_setup::host_connections(multi, v >= CURL_HTTP_VERSION_2_0 ? lanes.allowed : options.http1_connections);
    } catch (const curl_setup::setup_error&) {
      // libcurl keeps the limit it had, which is at most as many connections
    }
  }

  void note_times(CURL* easy) {
    curl_off_t sent = 0, first = 0, all = 0;
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &first);
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &all);
    if (sent <= 0 || first < sent || all <= sent) return;
    lanes.waited += static_cast<double>(first - sent);
    lanes.lived += static_cast<double>(all - sent);
    ++lanes.ended;
  }

  // One more HTTP/2 connection, when the server's streams on those open are all taken, the
  // transfers still to come would need two round trips more on them, and the link is not yet
  // full (http_client::ahead() says why the wait for the first byte tells that).
  void widen() {
    if (version < CURL_HTTP_VERSION_2_0 || lanes.allowed >= options.http2_connections || running.empty()) return;
    // A transfer whose request has not gone out waits for a free stream (or for the connection
    // opened for it).
    std::size_t queued = 0;
    for (const auto& [easy, s] : running) {
      curl_off_t sent = 0;
      if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent == 0) ++queued;
    }
    if (queued == 0) return;
    if (lanes.allowed == 1) lanes.per_connection = (std::max)(lanes.per_connection, running.size() - queued);
    // A few waiting are the moment between a stream's end and the next one's start, or a new
    // connection's handshake; a connection more is worth it only for half a connection's streams.
    if (queued * 2 < lanes.per_connection) return;
    const std::size_t carried = lanes.per_connection * static_cast<std::size_t>(lanes.allowed);
    // A round of transfers ended on the connections as they are now, to judge the link by.
    if (carried == 0 || queued + lanes.ahead < 2 * carried || lanes.ended < carried) return;
    if (lanes.waited * 5 < lanes.lived) return;
    try {
      // A new connection takes libcurl's own guess of the server's streams (100) until the
      // server's settings arrive, and a server that allows fewer refuses the rest: no more than
      // the first connection was seen to carry on any of them.
      curl_setup::host_streams(multi, (std::min)(std::clamp(options.streams, 1L, max_streams),
                                                 static_cast<long>(lanes.per_connection)));
      curl_setup::host_connections(multi, lanes.allowed + 1);
    } catch (const curl_setup::setup_error&) {
      return;
    }
    ++lanes.allowed;
    lanes.ended = 0;
    lanes.waited = lanes.lived = 0;
  }

  std::string error_of(const slot& s, CURLcode result, const std::string& url) const {
    return url + ": " + (s.error_text[0] ? s.error_text : curl_easy_strerror(result));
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
    curl_setup::multi(m.multi, std::clamp(m.options.streams, 1L, max_streams), (std::max)(m.options.http1_connections, 1L));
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
      transfer& t = s->t;
      ended e;
      e.id = s->id;
      if (result == CURLE_OK) {
        m.learn_version(s->easy);
        m.note_times(s->easy);
      }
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
          e.how = ending_of(result, s->easy, t.any_byte);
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
      e.answered = t.answered;
      m.idle.push_back(std::move(s));
      out.push_back(std::move(e));
    }
    m.widen();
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

void http_client::cancel(std::uint64_t id) noexcept {
  impl& m = *impl_;
  for (auto it = m.running.begin(); it != m.running.end(); ++it) {
    if (it->second->id != id) continue;
    curl_multi_remove_handle(m.multi, it->first);
    m.idle.push_back(std::move(it->second));
    m.running.erase(it);
    return;
  }
}

void http_client::ahead(std::size_t transfers) noexcept { impl_->lanes.ahead = transfers; }

std::size_t http_client::room() const noexcept {
  const impl& m = *impl_;
  if (m.version == 0) return static_cast<std::size_t>((std::max)(m.options.http1_connections, 1L));
  const long n = m.version >= CURL_HTTP_VERSION_2_0 ? std::clamp(m.options.streams, 1L, max_streams)
                                                    : (std::max)(m.options.http1_connections, 1L);
  return static_cast<std::size_t>(n);
}

}  // namespace packsync
