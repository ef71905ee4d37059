// The launcher's system side on POSIX: the version's packsync.so loaded with dlopen.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/launch.h"
#include "updater/fs/versions.h"

namespace packsync::launcher {

bool run_version(const std::string& folder, int& status, std::string& why) {
  const std::string file = fs::versions::join(folder, fs::versions::entry_name);
  // RTLD_NOW binds all functions here, so a trial version lacking one fails while run_plan can
  // still go back, not midway through its run.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // Kept in a variable because dlerror clears its message once read.
    const char* e = ::dlerror();
    why = e ? e : "cannot load " + file;
    return false;
  }
  auto* entry = reinterpret_cast<int (*)()>(::dlsym(module, "packsync_run"));
  if (!entry) {
    why = file + " has no entry";
    return false;
  }
  status = entry();
  return true;
}

void report(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Installs nothing: a fatal signal takes its default action.
void catch_own_crashes() {}

}  // namespace packsync::launcher
