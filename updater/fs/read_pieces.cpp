// A file read from its start in pieces, for hashing a local file without holding it whole.
#include <cstdio>
#include <memory>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

std::uint64_t read_pieces(std::string_view path, const std::function<bool(std::string_view)>& piece) {
  std::FILE* f = detail::open_file(path, detail::open_for::reading);
  if (!f) detail::fail("cannot open", path);
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  // One buffer of our own and none of stdio's: every byte is copied once.
  std::setvbuf(f, nullptr, _IONBF, 0);
  constexpr std::size_t size = 256 * 1024;
  const auto buf = std::make_unique<char[]>(size);
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(buf.get(), 1, size, f);
    total += n;
    if (n > 0 && !piece(std::string_view(buf.get(), n))) break;
    if (n < size) {
      if (std::ferror(f)) detail::fail("cannot read", path);
      break;
    }
  }
  return total;
}

}  // namespace packsync::fs
