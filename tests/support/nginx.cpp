#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "tests/support/https_server.h"
#include "tests/support/test_certs.h"

extern char** environ;

namespace packsync::test {

namespace {

namespace stdfs = std::filesystem;
constexpr const char* nginx_binary = "/usr/sbin/nginx";

void write_file(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

bool nginx::available() { return ::access(nginx_binary, X_OK) == 0; }

nginx::nginx(nginx_options o) {
  std::string templ = (stdfs::temp_directory_path() / "packsync-nginx-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = templ;
  const stdfs::path f = folder_;
  stdfs::create_directories(f / "temp");
  const test_pki pki = make_test_pki();
  write_file(f / "ca.pem", pki.ca_pem);
  write_file(f / "server.pem", pki.server_cert_pem);
  write_file(f / "server.key", pki.server_key_pem);
  port_ = free_loopback_port();

  const std::string d = f.string();
  std::ostringstream conf;
  conf << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log info;\n";
  // As root the worker would otherwise run as nobody, who cannot enter the temporary folder.
  if (::geteuid() == 0) conf << "user root;\n";
  conf << "events { worker_connections 512; }\n"
       << "http {\n"
       << "  log_format streams '$connection $connection_requests $msec $request_time $status $server_protocol "
          "[$arg_file]';\n"
       << "  access_log " << d << "/access.log streams;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << t << "_temp_path " << d << "/temp/" << t << ";\n";
  conf << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << " ssl" << (o.http2 ? " http2" : "") << (o.gzip_list.empty() ? "" : " sndbuf=16k") << ";\n"
       << "    ssl_certificate " << d << "/server.pem;\n"
       << "    ssl_certificate_key " << d << "/server.key;\n"
       << "    http2_max_concurrent_streams " << o.max_streams << ";\n"
       << "    keepalive_requests 100000;\n";
  if (!o.gzip_list.empty()) {
    write_file(f / "list.json", o.gzip_list);
    conf << "    location = /soundpacklist.php {\n      alias " << d << "/list.json;\n"
         << "      default_type application/json;\n      gzip on;\n      gzip_types application/json;\n    }\n";
  }
  conf << "    location / {\n";
  if (!o.refuse_file.empty()) conf << "      if ($arg_file = \"" << o.refuse_file << "\") { return 444; }\n";
  // One connection to the test server per request: kept-alive ones would hold its threads.
  conf << "      proxy_pass https://127.0.0.1:" << o.upstream_port << ";\n"
       << "      proxy_ssl_verify off;\n"
       << "      proxy_buffering off;\n"
       << "      proxy_http_version 1.1;\n"
       << "    }\n  }\n}\n";
  write_file(f / "nginx.conf", conf.str());

  const std::string conf_path = d + "/nginx.conf";
  const std::string error_path = d + "/error.log";
  std::vector<std::string> args = {nginx_binary, "-p", d, "-e", error_path, "-c", conf_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, nginx_binary, nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start nginx");
  master_ = pid;
  for (int i = 0; i < 500 && !accepts(port_); ++i) {
    int status = 0;
    if (::waitpid(master_, &status, WNOHANG) == master_) {
      master_ = 0;
      throw std::runtime_error("nginx did not start: " + read_file(error_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!accepts(port_)) throw std::runtime_error("nginx does not take connections: " + read_file(error_path));
}

nginx::~nginx() {
  if (master_ > 0) {
    // a quick shutdown: connections are closed at once
    ::kill(master_, SIGTERM);
    int status = 0;
    ::waitpid(master_, &status, 0);
  }
  std::error_code ec;
  stdfs::remove_all(folder_, ec);
}

std::string nginx::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

std::string nginx::ca_file() const { return folder_ + "/ca.pem"; }

std::vector<nginx_request> nginx::requests(std::size_t at_least) const {
  // nginx writes a request's line just after its last byte has gone out, so a client can be done
  // with a response before its line is there.
  for (int i = 0; i < 200 && requests().size() < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return requests();
}

std::vector<nginx_request> nginx::requests() const {
  std::vector<nginx_request> out;
  std::istringstream in(read_file(stdfs::path(folder_) / "access.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    nginx_request r;
    double duration = 0;
    std::string file;
    l >> r.connection >> r.connection_requests >> r.end >> duration >> r.status >> r.protocol >> file;
    r.start = r.end - duration;
    if (file.size() >= 2) r.file = file.substr(1, file.size() - 2);
    out.push_back(std::move(r));
  }
  return out;
}

void nginx::kill_worker() const {
  // The master's only child is its worker.
  const std::string children = read_file("/proc/" + std::to_string(master_) + "/task/" + std::to_string(master_) + "/children");
  std::istringstream in(children);
  int pid = 0;
  while (in >> pid) ::kill(pid, SIGKILL);
}

int most_at_once(const std::vector<nginx_request>& requests) {
  // +1 at each start, -1 at each end. nginx's times come in milliseconds, and the start is the end
  // less the duration, each rounded: a request that begins as another ends can seem to overlap it
  // by up to 2 ms, so each is taken as 2 ms shorter at both ends (the tests' requests take longer).
  constexpr double slack = 0.002;
  std::vector<std::pair<double, int>> events;
  for (const auto& r : requests) {
    if (r.end - r.start <= 2 * slack) continue;
    events.emplace_back(r.start + slack, 1);
    events.emplace_back(r.end - slack, -1);
  }
  std::sort(events.begin(), events.end());
  int now = 0, most = 0;
  for (const auto& [t, step] : events) most = std::max(most, now += step);
  return most;
}

}  // namespace packsync::test
