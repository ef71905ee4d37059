// The home folder on POSIX: HOME, or the user database when it is not set. The Documents folder
// is the one in the home folder, with no setting of its own.
#include <pwd.h>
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

}  // namespace packsync::fs
