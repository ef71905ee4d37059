/*
 * Serves scripted replies over HTTPS on loopback from one server that all tests of a program
 * share. Each request is recorded, matched against the routes and the served folder, adjusted for
 * ranges and then sent whole or through a provider that can stall or drop the connection at a
 * given byte. Routes, records and the stall generation share one mutex, since the tests change
 * them while the server's threads read them. After each test a listener resets all of this, but
 * the server and its port stay.
 */
#include "tests/support/https_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/test_certs.h"

namespace packsync::test {

namespace {

constexpr const char* octets = "application/octet-stream";

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string gzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and the 16 added asks zlib for a gzip header and trailer in place of
  // its own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // Room for the worst case, so that one deflate() call with Z_FINISH can write everything.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked only after deflateEnd(), so that the stream's memory is freed before a throw.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

// -1 tells decode() that a "%" does not begin an escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding as the pack server's PHP does it: %XX is a byte, "+" a space.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. A "%" without two hex digits after it, as in "50%"
      // or "%zz", is kept as it is.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Nothing when the key is absent, an empty string when it stands without a value, and the first
// value when it comes twice.
std::optional<std::string> query_value(const std::string& target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // Decoding comes after the split at "&" and "=", so an escaped "%26" stays inside its value:
    // "?file=a%26b.wav" gives "a&b.wav".
    if (decode(pair.substr(0, eq)) == key) return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// httplib's own pool, counting the connections handed to it: one task per accepted socket.
class counting_pool : public httplib::ThreadPool {
 public:
  counting_pool(std::size_t threads, std::atomic<int>& count) : ThreadPool(threads), count_(count) {}
  void enqueue(std::function<void()> fn) override {
    // Requests that reuse a kept-alive connection add nothing here, which lets a test tell reuse
    // from new connections.
    ++count_;
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::atomic<int>& count_;
};

// Forgets the test's set-up when the test is over, also when it failed half-way.
class reset_after_each_test : public ::testing::EmptyTestEventListener {
  // The server's own constructor adds this listener, so get() finds a running server here and does
  // not start one.
  void OnTestEnd(const ::testing::TestInfo&) override { https_server::get().reset(); }
};

}  // namespace

struct https_server::impl {
  std::filesystem::path folder;
  std::string ca_file, other_ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> connections{0};

  // Guards all the members below it. `connections` is atomic because the pool counts without this
  // lock.
  mutable std::mutex mutex;
  std::condition_variable stall_end;
  // Raised by end_stalls(): every stall begun before it ends.
  std::uint64_t generation = 0;
  std::map<std::string, std::function<reply(const request_record&)>> path_routes;
  std::map<std::pair<std::string, std::string>, reply> file_routes;
  std::optional<std::string> files_root;
  std::vector<request_record> records;

  void handle(const httplib::Request& req, httplib::Response& res);
  reply answer(const request_record& rec);
  void deliver(reply r, httplib::Response& res);
  // Waits `d`, or less when end_stalls() or reset() comes first.
  void wait(std::chrono::milliseconds d, std::uint64_t since) {
    std::unique_lock lock(mutex);
    // A generation that has already moved on ends the wait at once, so a stall reached after
    // end_stalls() does not begin.
    stall_end.wait_for(lock, d, [&] { return generation != since; });
  }
};

// The narrowest match wins: first a route for path and file, then one for the path alone, then the
// served folder, and 404 when none fits.
reply https_server::impl::answer(const request_record& rec) {
  std::unique_lock lock(mutex);
  if (rec.file) {
    if (auto it = file_routes.find({rec.path, *rec.file}); it != file_routes.end()) return it->second;
  }
  if (auto it = path_routes.find(rec.path); it != path_routes.end()) {
    // The function is copied and called without the lock. It may therefore call requests() or
    // route(), which would deadlock on this mutex, and a reset() meanwhile cannot destroy it while
    // it runs.
    auto make = it->second;
    lock.unlock();
    return make(rec);
  }
  if (rec.path == "/soundpacklist.php" && rec.file && files_root) {
    std::ifstream in(std::filesystem::path(*files_root) / *rec.file, std::ios::binary);
    // A file that cannot be opened falls through to the 404.
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      return {.body = bytes.str()};
    }
  }
  return {.status = 404};
}

namespace {
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

void https_server::impl::handle(const httplib::Request& req, httplib::Response& res) {
  request_record rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  rec.file = query_value(req.target, "file");
  rec.body = req.body;
  rec.content_type = req.get_header_value("Content-Type");
  rec.range = req.get_header_value("Range");
  rec.if_range = req.get_header_value("If-Range");
  {
    // Recorded before the answer is made, so a route's function already finds its own request in
    // requests().
    std::lock_guard lock(mutex);
    records.push_back(rec);
  }
  reply r = answer(rec);
  // Ranges as a web server honours them: the rest from the asked byte on (206), but only of the
  // version If-Range names, else the whole body (200). httplib cuts every body of known length to
  // the range the request asks for, and calls it 206 only when told.
  if (!rec.range.empty() && r.status == 200) {
    std::string version;
    for (const auto& [name, value] : r.headers)
      if (lower(name) == "etag" || lower(name) == "last-modified") version = value;
    // When the versions differ, the content length is given up: deliver() then sends chunks, a
    // body without a known length to cut, and the status stays 200.
    if (!rec.if_range.empty() && rec.if_range != version)
      r.content_length = false;
    else if (r.content_length && !r.gzip)
      r.status = 206;
  }
  deliver(std::move(r), res);
}

void https_server::impl::deliver(reply r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  if (r.gzip) {
    // Compressed first, so stall_at and drop_at count bytes of the gzip stream, not of the plain
    // body.
    r.body = gzip(r.body);
    res.set_header("Content-Encoding", "gzip");
  }
  // Only a reply without a stall, a drop or a missing length can be handed over in one piece.
  if (r.content_length && !r.stall_at && !r.drop_at) {
    res.set_content(r.body, octets);
    return;
  }
  std::uint64_t since;
  {
    std::lock_guard lock(mutex);
    // Taken before any byte goes out, so an end_stalls() from here on also cancels a stall that
    // this reply has not reached yet.
    since = generation;
  }
  // httplib calls the provider after deliver() has returned, so the body and the stall flag live
  // in shared pointers that every copy of the lambda holds.
  auto body = std::make_shared<const std::string>(std::move(r.body));
  auto stalled = std::make_shared<bool>(false);
  // Writes from `offset` up to the next stall or drop point; false closes the connection.
  auto write = [this, body, stalled, since, r](std::size_t offset, httplib::DataSink& sink) {
    // With 50000 bytes and stall_at 20000 the calls write 0 to 16384 and 16384 to 20000, wait
    // once, then write up to 36384 and 50000. The flag keeps a later call from waiting again.
    // Where stall and drop fall on the same byte, the wait comes before the close.
    if (r.stall_at && offset >= *r.stall_at && !*stalled) {
      *stalled = true;
      wait(r.stall, since);
    }
    if (r.drop_at && offset >= *r.drop_at) return false;
    std::size_t end = body->size();
    if (r.stall_at && !*stalled && *r.stall_at > offset) end = std::min(end, *r.stall_at);
    if (r.drop_at) end = std::min(end, *r.drop_at);
    end = std::min(end, offset + 16384);
    // An empty chunked body writes nothing and goes straight on to done().
    if (end > offset && !sink.write(body->data() + offset, end - offset)) return false;
    // A drop at the very end leaves out the last chunk: every byte is there, but not the body's end.
    if (end == body->size() && !r.content_length && !(r.drop_at && *r.drop_at <= end)) sink.done();
    return true;
  };
  if (r.content_length) {
    // The full size is announced even when a drop is planned, so the client can see that the body
    // came up short.
    res.set_content_provider(body->size(), octets,
                             [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return write(offset, sink);
                             });
  } else {
    res.set_chunked_content_provider(octets, write);
  }
}

// The socket is closed again before the return, so nothing listens on the port and nothing
// reserves it for the caller.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

https_server& https_server::get() {
  // Started by the first call and destroyed at the end of the program.
  static https_server server;
  return server;
}

https_server::https_server() : impl_(std::make_unique<impl>()) {
  impl& m = *impl_;
  std::string templ = (std::filesystem::temp_directory_path() / "packsync-https-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  m.folder = templ;
  const test_pki pki = make_test_pki();
  m.ca_file = (m.folder / "ca.pem").string();
  m.other_ca_file = (m.folder / "other-ca.pem").string();
  write_file(m.ca_file, pki.ca_pem);
  write_file(m.other_ca_file, pki.other_ca_pem);
  write_file(m.folder / "server.pem", pki.server_cert_pem);
  write_file(m.folder / "server.key", pki.server_key_pem);

  m.server = std::make_unique<httplib::SSLServer>((m.folder / "server.pem").c_str(), (m.folder / "server.key").c_str());
  if (!m.server->is_valid()) throw std::runtime_error("the test server's TLS set-up failed");
  // Without it every kept-alive request waits for the delayed ACK, about 40 ms.
  m.server->set_tcp_nodelay(true);
  // So high that the server does not close a connection for its number of requests; ten idle
  // seconds still end it.
  m.server->set_keep_alive_max_count(1000000);
  m.server->set_keep_alive_timeout(10);
  // httplib takes ownership of the pool. A kept-alive connection occupies its thread until it
  // closes, so 32 can be served at a time.
  m.server->new_task_queue = [&m] { return new counting_pool(32, m.connections); };
  auto handler = [&m](const httplib::Request& req, httplib::Response& res) { m.handle(req, res); };
  m.server->Get(".*", handler);
  m.server->Post(".*", handler);
  // Bound here and not in the thread, so the port is known and a failure can still throw.
  m.port = m.server->bind_to_any_port("127.0.0.1");
  if (m.port <= 0) throw std::runtime_error("the test server cannot bind to 127.0.0.1");
  m.thread = std::thread([&m] { m.server->listen_after_bind(); });
  // stop() does nothing to a server that is not yet running, which would then wait in accept()
  // for ever and hold up the end of a test program that finished quickly: wait until it runs.
  for (int i = 0; i < 10000 && !m.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::testing::UnitTest::GetInstance()->listeners().Append(new reset_after_each_test);
}

https_server::~https_server() {
  // Ends running stalls first, since stop() and join() would otherwise have to wait them out.
  reset();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->folder, ignored);
}

std::string https_server::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + path_and_query;
}
int https_server::port() const { return impl_->port; }
std::string https_server::ca_file() const { return impl_->ca_file; }
std::string https_server::other_ca_file() const { return impl_->other_ca_file; }

void https_server::route(const std::string& path, reply r) {
  // A fixed reply is stored as a function that returns a copy for each request.
  route(path, [r](const request_record&) { return r; });
}

void https_server::route(const std::string& path, const std::string& file, reply r) {
  std::lock_guard lock(impl_->mutex);
  // A second route for the same path and file replaces the first.
  impl_->file_routes[{path, file}] = std::move(r);
}

void https_server::route(const std::string& path, std::function<reply(const request_record&)> make) {
  std::lock_guard lock(impl_->mutex);
  impl_->path_routes[path] = std::move(make);
}

void https_server::serve_folder(const std::string& folder) {
  std::lock_guard lock(impl_->mutex);
  impl_->files_root = folder;
}

std::vector<request_record> https_server::requests() const {
  std::lock_guard lock(impl_->mutex);
  // A copy made under the lock, which later requests do not change.
  return impl_->records;
}

int https_server::connections() const { return impl_->connections.load(); }

void https_server::end_stalls() {
  {
    std::lock_guard lock(impl_->mutex);
    // Changed under the mutex, so that a thread between its check and its sleep in wait() cannot
    // miss the notice.
    ++impl_->generation;
  }
  impl_->stall_end.notify_all();
}

void https_server::reset() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->path_routes.clear();
    impl_->file_routes.clear();
    impl_->files_root.reset();
    impl_->records.clear();
    // A connection kept alive from an earlier test is not counted again when the next one reuses
    // it.
    impl_->connections = 0;
  }
  // Outside the block above, because end_stalls() locks the same mutex.
  end_stalls();
}

}  // namespace packsync::test
