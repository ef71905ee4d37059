// The program's own file, its folder's probe and programs started, on POSIX.
#include <spawn.h>
#include <unistd.h>

#include <climits>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"
#include "updater/fs/program.h"

// Locates the running executable through /proc, launches programs with an edited copy of this
// process's environment, and probes a folder by opening a replacement in it without committing.
extern char** environ;

namespace packsync::fs {

using detail::fail;
using detail::native;

std::string program_file() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path silently, so a completely filled buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) fail("cannot read", "/proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string program_folder() {
  const std::string file = program_file();
  return file.substr(0, file.find_last_of('/'));
}

bool start_program(std::string_view program, const environment_additions& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    bool replaced = false;
    // The "=" check compares whole names: key "PATH" drops "PATH=/bin" but keeps "PATHS=x".
    for (const auto& [k, unused] : env) replaced = replaced || (v.starts_with(k) && v.size() > k.size() && v[k.size()] == '=');
    if (!replaced) vars.emplace_back(v);
  }
  for (const auto& [k, v] : env)
    if (!v.empty()) vars.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of vars, which must stay unchanged until the spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string path = native(program);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  // True means the spawn succeeded, not that the program later ran well.
  return ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()) == 0;
}

bool can_write_in(std::string_view folder) noexcept {
  try {
    replacement probe(std::string(folder) + "\\packsync-write-test");
    return true;  // the probe's temporary file is removed with it, uncommitted
  } catch (...) {
    return false;
  }
}

}  // namespace packsync::fs
