// Path conversion on POSIX: the Windows-style paths of the updater with "/" between components;
// a path is bytes here, so text in another encoding stays as it is.
#include <cstdio>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

namespace detail {

native_path native(std::string_view path) {
  check_no_nul(path);
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::FILE* open_file(std::string_view path, open_for how) {
  return std::fopen(native(path).c_str(), how == open_for::writing ? "wb" : how == open_for::appending ? "ab" : "rb");
}

}  // namespace detail

std::string os_path(std::string_view path) { return detail::native(path); }

std::string from_system_code_page(std::string_view bytes) { return std::string(bytes); }

}  // namespace packsync::fs
