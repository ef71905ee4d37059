/*
 * Runs the Python pack server as a child process, with its certificates and request log in a
 * private temporary folder. The constructor writes the certificates once and calls start(), which
 * spawns the script and learns the port from its first line of output. stop() ends the process but
 * keeps the folder and the port, so a later start() asks for the same port with the same CA.
 * Requests are read back from the log file, not from the process.
 */
#include "tests/support/sample_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace

sample_server::sample_server(std::string pack_folder, sample_options options)
    : pack_(std::move(pack_folder)), options_(options) {
  std::string templ = (stdfs::temp_directory_path() / "packsync-sample-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = templ;
  const test_pki pki = make_test_pki();
  write_file(stdfs::path(folder_) / "ca.pem", pki.ca_pem);
  write_file(stdfs::path(folder_) / "server.pem", pki.server_cert_pem);
  write_file(stdfs::path(folder_) / "server.key", pki.server_key_pem);
  start();
}

sample_server::~sample_server() {
  // The child has to be gone before its folder is deleted, as its log is in there.
  stop();
  std::error_code ignored;
  stdfs::remove_all(folder_, ignored);
}

void sample_server::start() {
  if (pid_) return;
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(PACKSYNC_SOURCE_ROOT) + "/tools/pack_server.py";
  std::vector<std::string> args = {"/usr/bin/python3", script,
                                   "--root", pack_,
                                   "--cert", folder_ + "/server.pem",
                                   "--key", folder_ + "/server.key",
                                   "--port", std::to_string(port_),
                                   "--wait-port", "15",
                                   "--request-log", folder_ + "/requests.jsonl"};
  if (options_.file_delay > 0) {
    args.push_back("--file-delay");
    args.push_back(std::to_string(options_.file_delay));
  }
  if (!options_.drop_once.empty()) {
    args.push_back("--drop-once");
    args.push_back(options_.drop_once);
  }
  std::vector<char*> argv;
  // These pointers reach into `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the sample pack server");
  }
  // Set before the port is read, so that stop() can end and reap the child if that fails.
  pid_ = pid;
  // It prints "port N" once it listens.
  FILE* in = ::fdopen(out[0], "r");
  char line[64] = {};
  // Blocks until a line comes or the pipe ends. A child that dies early gives end of file only
  // because the parent has closed its own write end.
  const bool got = in && std::fgets(line, sizeof line, in);
  if (in) std::fclose(in);
  int port = 0;
  if (!got || std::sscanf(line, "port %d", &port) != 1) {
    stop();
    throw std::runtime_error("the sample pack server did not start");
  }
  // Passed as --port by the next start(), so URLs handed out earlier stay valid.
  port_ = port;
}

void sample_server::stop() {
  if (!pid_) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the number may go to another process; zero keeps a second stop() from signalling
  // it.
  pid_ = 0;
}

std::string sample_server::url(const std::string& path_and_query) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path_and_query;
}

std::string sample_server::ca_file() const { return folder_ + "/ca.pem"; }

std::size_t sample_server::files_asked() const { return requests().size(); }

// One entry per non-empty log line, in file order; empty when the log cannot be opened.
std::vector<std::string> sample_server::requests() const {
  std::ifstream in(folder_ + "/requests.jsonl");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace packsync::test
