/*
 * Runs a Python HTTP/2 server as a child process for the lifetime of the object. The constructor
 * writes fresh certificates to a temporary folder, turns the wanted frame order into command line
 * options, and waits for the child's first line of output to learn the port. The destructor ends
 * the child and then removes the folder.
 */
#include "tests/support/h2_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_certs.h"

extern char** environ;

namespace packsync::test {

namespace {

namespace stdfs = std::filesystem;

void write_file(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

const std::string script = std::string(PACKSYNC_SOURCE_ROOT) + "/tools/h2_order_server.py";

}  // namespace

bool h2_server::available() {
  // The exit status is 0 only when this Python can import h2.
  return std::system("/usr/bin/python3 -c 'import h2.connection' >/dev/null 2>&1") == 0;
}

h2_server::h2_server(std::string folder, std::vector<std::string> hold, h2_order order) {
  std::string templ = (stdfs::temp_directory_path() / "packsync-h2-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  certs_ = templ;
  const test_pki pki = make_test_pki();
  write_file(stdfs::path(certs_) / "ca.pem", pki.ca_pem);
  write_file(stdfs::path(certs_) / "server.pem", pki.server_cert_pem);
  write_file(stdfs::path(certs_) / "server.key", pki.server_key_pem);
  std::vector<std::string> args = {"/usr/bin/python3", script, "--root", folder,
                                   "--cert", certs_ + "/server.pem", "--key", certs_ + "/server.key"};
  // A pace or gap of 0 adds no option, which leaves the script at its own default.
  if (order.pace_s > 0) args.insert(args.end(), {"--pace", std::to_string(order.pace_s)});
  if (order.end_apart_s > 0) args.insert(args.end(), {"--end-apart", std::to_string(order.end_apart_s)});
  if (order.gzip) args.push_back("--gzip");
  args.insert(args.end(), {"--frame", std::to_string(order.frame)});
  for (const std::string& h : hold) {
    args.push_back("--hold");
    args.push_back(h);
  }
  // These pointers reach into the strings of `args`, which must not change or go away before the
  // spawn. posix_spawn finds the end of the list by the null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's writing end, and its copy of the reading end is
  // closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the HTTP/2 server");
  }
  pid_ = pid;
  // It prints {"event": "listening", "port": N} once it listens; the rest of its output is not read.
  FILE* in = ::fdopen(out[0], "r");
  char line[128] = {};
  // The parent has closed its writing end by now, so a child that dies without a word gives an end
  // of file here and not an endless wait.
  const bool got = in && std::fgets(line, sizeof line, in);
  if (in) std::fclose(in);
  // The child is ended and reaped on the spot, because no destructor runs for an object whose
  // constructor throws.
  if (!got || std::sscanf(line, "{\"event\": \"listening\", \"port\": %d}", &port_) != 1) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the HTTP/2 server did not start");
  }
}

h2_server::~h2_server() {
  ::kill(pid_, SIGTERM);
  // Waiting reaps the child and makes sure that it is gone before its certificate folder is
  // removed.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::error_code ignored;
  stdfs::remove_all(certs_, ignored);
}

std::string h2_server::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

std::string h2_server::ca_file() const { return certs_ + "/ca.pem"; }

}  // namespace packsync::test
