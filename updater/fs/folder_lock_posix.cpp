// The folder lock on POSIX: flock on the folder itself.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

using detail::fail;

std::unique_ptr<folder_lock> folder_lock::take(std::string_view folder) {
  std::unique_ptr<folder_lock> lock(new folder_lock);
  const int fd = ::open(detail::native(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open the folder", folder);
  lock->held_ = fd;
  // flock belongs to the open file, not to the process: a second open in this process is refused
  // as well, which is what one run per folder wants.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return nullptr;
    if (errno != EINTR) fail("cannot lock", folder);
  }
  return lock;
}

folder_lock::~folder_lock() {
  if (held_ >= 0) ::close(static_cast<int>(held_));
}

}  // namespace packsync::fs
