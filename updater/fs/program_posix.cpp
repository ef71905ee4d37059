// The program's own file, whole folders removed, and processes started and waited for, on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdint>
#include <thread>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"
#include "updater/fs/swap.h"

// Finds the running executable through /proc, deletes folder trees, locks a file, and runs other
// programs. start_program passes on a changed copy of environ and returns a bare process id, which
// process_identity, stop_program and wait_for_end take. The system may give an ended process's id
// to a new one, so process_identity joins the id with the start time. A child that has ended stays
// a zombie until wait_for_end reaps it.
extern char** environ;

namespace packsync::fs {

using detail::fail;
using detail::native;

std::string program_file() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long target short without an error and writes no ending NUL, so a completely
  // filled buffer counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) fail("cannot read", "/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string program_folder() {
  const std::string file = program_file();
  return file.substr(0, file.find_last_of('/'));
}

void remove_tree(std::string_view folder) {
  const std::string path = native(folder);
  struct stat st;
  // lstat looks at a link itself, so a link to a folder is unlinked below and the target's
  // contents stay. A path that is not there counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : list_names(folder)) remove_tree(std::string(folder) + "\\" + name);
    if (::rmdir(path.c_str()) != 0) fail("cannot remove", folder);
  } else if (::unlink(path.c_str()) != 0) {
    fail("cannot remove", folder);
  }
}

void make_runnable(std::string_view path) {
  if (::chmod(native(path).c_str(), 0755) != 0) fail("cannot make runnable", path);
}

std::shared_ptr<void> hold_file(std::string_view path) {
  const int fd = ::open(native(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot make", path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    if (errno == EWOULDBLOCK) return nullptr;
    fail("cannot lock", path);
  }
  // Stored as fd + 1 because descriptor 0 would become a null pointer, which callers get when the
  // file is already locked. Closing the descriptor with the last copy releases the lock.
  return std::shared_ptr<void>(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd) + 1),
                               [](void* p) { ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(p) - 1)); });
}

std::uint32_t own_process() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> start_program(std::string_view program, const environment_additions& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool replaced = false;
    // The "=" check keeps longer names apart: an addition named "A" drops "A=0" but keeps "AB=2".
    for (const auto& [k, unused] : env) replaced = replaced || (v.starts_with(k) && v.size() > k.size() && v[k.size()] == '=');
    if (!replaced) vars.emplace_back(v);
  }
  // An empty value removes the variable from the child's environment.
  for (const auto& [k, v] : env)
    if (!v.empty()) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of vars, which must stay unchanged until the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = native(program);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::string process_identity(std::uint32_t process) noexcept {
  try {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(process) + "/stat").c_str(), "r");
    if (!f) return {};
    char buf[1024];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string stat(buf, n);
    // after the name in parentheses: the state, then the 19th field on is the start time
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return {};
    // The name may itself hold spaces and ")", hence the search from the end. Twenty rounds, for
    // fields 2 to 21, leave `at` on the space before field 22.
    for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos || stat.compare(stat.rfind(')') + 2, 1, "Z") == 0) return {};
    return std::to_string(process) + "@" + stat.substr(at + 1, stat.find(' ', at + 1) - at - 1);
  } catch (...) {
    return {};
  }
}

void stop_program(std::uint32_t process) noexcept { ::kill(static_cast<pid_t>(process), SIGKILL); }

bool wait_for_end(std::uint32_t process, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const pid_t pid = static_cast<pid_t>(process);
  while (true) {
    // A child of ours is reaped; any other process is only looked for.
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // Signal 0 only tests for the process. A refusal for lack of rights means that it exists, so
    // only ESRCH ends the wait.
    if (r < 0 && ::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace packsync::fs
