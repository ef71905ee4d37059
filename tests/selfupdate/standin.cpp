// A version of the program as the launcher's stand-in loads it (app/VERSION/packsync.so): it
// learns its version from its folder's name, notes each run in the program's folder (the file
// "ran", one line a run: the version, and "rolled back" when it was told so), crashes before it
// has shown that it works when PACKSYNC_STANDIN_CRASH names its version, and else confirms itself,
// as the real program does once its window has passed the pack list's stage.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "updater/fs/versions.h"

namespace v = packsync::fs::versions;

extern "C" int packsync_run() {
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&packsync_run), &info);
  const std::string file = info.dli_fname ? info.dli_fname : "";
  const std::string folder = file.substr(0, file.rfind('/'));
  const std::string version = folder.substr(folder.rfind('/') + 1);
  const std::string root = v::root_of_program();
  const bool rolled_back = v::take_rolled_back(root, version);
  // Appended with one write, outside the shim's root, so that the shim does not count it.
  const std::string line = version + (rolled_back ? " rolled back" : "") + "\n";
  const char* notes = std::getenv("PACKSYNC_STANDIN_NOTES");
  if (notes) {
    const int fd = ::open(notes, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
      if (::write(fd, line.data(), line.size()) < 0) std::abort();
      ::close(fd);
    }
  }
  const char* crash = std::getenv("PACKSYNC_STANDIN_CRASH");
  if (crash && version == crash) std::abort();
  v::confirm(root, version);
  return 0;
}
