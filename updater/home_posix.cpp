// The home folder on POSIX: HOME, or the user database when it is not set.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "updater/fs.h"

namespace packsync::fs {

std::string home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace packsync::fs
