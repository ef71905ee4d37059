// The home folder on POSIX: HOME, or the user database when it is not set. The Documents folder
// is the one in the home folder, with no setting of its own. The program's own folder.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "updater/fs/fs.h"

namespace packsync::fs {

std::string home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::optional<std::string> known_documents() { return std::nullopt; }

bool same_folder(std::string_view a, std::string_view b) noexcept {
  try {
    struct stat x, y;
    if (::stat(os_path(a).c_str(), &x) != 0 || ::stat(os_path(b).c_str(), &y) != 0) return false;
    return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
  } catch (...) {
    return false;
  }
}

}  // namespace packsync::fs
