// A file's size and identity, and the user's data folder, on POSIX.
#include <sys/stat.h>

#include <cstdlib>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

std::string app_data() {
  // The XDG base directory rule: an XDG_DATA_HOME that is not absolute is ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return x;
  const std::string h = home();
  return h.empty() ? std::string() : h + "/.local/share";
}

std::uint64_t file_size(std::string_view path) {
  struct stat st;
  if (::stat(detail::native(path).c_str(), &st) != 0) detail::fail("cannot read the size of", path);
  return static_cast<std::uint64_t>(st.st_size);
}

file_identity identify(std::string_view path) {
  struct stat st;
  if (::stat(detail::native(path).c_str(), &st) != 0) detail::fail("cannot read the size of", path);
  file_identity id;
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  id.file = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

}  // namespace packsync::fs
