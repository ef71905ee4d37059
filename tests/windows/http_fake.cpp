/*
 * Answers HTTP requests from a table in memory that every client in the process shares. Tests fill
 * the table by URL; get() logs the request, looks up the URL and feeds the body to the caller's
 * handlers. start() runs that same get() to its end before returning and queues the outcome, which
 * wait() then hands over.
 */
#include "http_fake.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "updater/net/https.h"

namespace packsync {

namespace {

struct canned {
  std::mutex lock;
  std::map<std::string, http_fake::response> routes;
  std::vector<std::string> seen;
};

canned& server() {
  static canned c;
  return c;
}

}  // namespace

namespace http_fake {

void serve(const std::string& url, response r) {
  std::lock_guard g(server().lock);
  server().routes[url] = std::move(r);
}

void reset() {
  std::lock_guard g(server().lock);
  server().routes.clear();
  server().seen.clear();
}

std::vector<std::string> requests() {
  std::lock_guard g(server().lock);
  return server().seen;
}

}  // namespace http_fake

struct http_client::impl {
  http_options options;
  // Transfers "in flight" are answered at once and handed out by the next wait().
  std::vector<http_client::ended> done{};
  std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
};

http_client::http_client(http_options options) : impl_(std::make_unique<impl>(impl{std::move(options)})) {}
// Defaulted here rather than in the class because unique_ptr can delete impl only where it is a
// complete type.
http_client::~http_client() = default;

http_head http_client::get(const std::string& url, const handlers& h, const std::atomic<int>* stop) {
  http_fake::response r;
  {
    std::lock_guard g(server().lock);
    server().seen.push_back(url);
    auto it = server().routes.find(url);
    if (it == server().routes.end() || it->second.unreachable) throw http_error("could not connect: " + url);
    // Copied so that the mutex is released before the handlers run: it is not recursive, and a
    // handler calling serve() or requests() would otherwise deadlock.
    r = it->second;
  }
  http_head head;
  head.status = r.status;
  head.content_length = r.content_length ? r.content_length : std::optional<std::uint64_t>(r.body.size());
  if (h.on_head && !h.on_head(head)) return head;
  std::uint64_t received = 0;
  // A body of 20000 bytes arrives as 8192, 8192 and 3616, with received at 8192, 16384 and 20000.
  // An empty body calls no on_chunk and never looks at stop.
  for (size_t at = 0; at < r.body.size();) {
    const size_t n = std::min<size_t>(8192, r.body.size() - at);
    received += n;
    if (h.on_chunk && !h.on_chunk(std::string_view(r.body).substr(at, n), received)) return head;
    at += n;
    if (stop && stop->load() != 0) throw http_error("cancelled", true);
  }
  return head;
}

void http_client::start(std::uint64_t id, const std::string& url, const handlers& h, const http_range&) {
  ended e;
  e.id = id;
  try {
    e.head = get(url, h);
    // Also reached when a handler returned false, since get() then returns early without throwing.
    e.how = ending::complete;
  } catch (const std::exception& x) {
    e.how = ending::unreached;
    e.error = x.what();
  }
  impl_->done.push_back(std::move(e));
}

std::vector<http_client::ended> http_client::wait() { return std::exchange(impl_->done, {}); }
void http_client::cancel_all() noexcept { impl_->done.clear(); }
void http_client::cancel(std::uint64_t id) noexcept {
  // The handlers already ran inside start(), so this only withholds the outcome from wait().
  std::erase_if(impl_->done, [id](const ended& e) { return e.id == id; });
}
std::size_t http_client::room() const noexcept { return 4; }
void http_client::ahead(std::size_t) noexcept {}
std::chrono::steady_clock::time_point http_client::last_heard() const noexcept { return impl_->made; }

}  // namespace packsync
