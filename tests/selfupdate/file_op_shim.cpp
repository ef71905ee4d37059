// Preloaded into the launcher and the self-update's driver by tests/selfupdate/versions_kill_test.cpp:
// counts the file operations on paths below PACKSYNC_SHIM_ROOT (and on the files opened there),
// and at the PACKSYNC_SHIM_AT-th one does what PACKSYNC_SHIM_DO says:
// kill      the process is killed before the operation, as by a power cut or the task manager
// fail      that one operation fails (EIO), the others go on
// fail-on   it and every later one fail (EIO), as on a disk that has gone away
// full      it and every later write or make fails with ENOSPC, as on a disk that has filled
// The number of operations seen is written to PACKSYNC_SHIM_COUNT at the process's normal end.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

static const char* root;
static size_t root_len;
static long at = -1, seen = 0;
enum shim_mode { nothing, kill_it, fail_once, fail_on, full };
static shim_mode what = nothing;
static char tracked[4096];

__attribute__((constructor)) static void start(void) {
  root = getenv("PACKSYNC_SHIM_ROOT");
  root_len = root ? strlen(root) : 0;
  const char* n = getenv("PACKSYNC_SHIM_AT");
  if (n) at = atol(n);
  const char* d = getenv("PACKSYNC_SHIM_DO");
  if (d && !strcmp(d, "kill")) what = kill_it;
  if (d && !strcmp(d, "fail")) what = fail_once;
  if (d && !strcmp(d, "fail-on")) what = fail_on;
  if (d && !strcmp(d, "full")) what = full;
}

__attribute__((destructor)) static void end(void) {
  const char* out = getenv("PACKSYNC_SHIM_COUNT");
  if (!out) return;
  FILE* f = fopen(out, "w");
  if (f) {
    fprintf(f, "%ld\n", seen);
    fclose(f);
  }
}

static int ours(const char* path) { return root && path && !strncmp(path, root, root_len); }
static int tracked_fd(int fd) { return fd >= 0 && fd < static_cast<int>(sizeof tracked) && tracked[fd]; }

// Nonzero when the operation is to fail, with errno set. `writes`: whether it writes (for full).
static int step(int writes) {
  ++seen;
  if (at < 0 || seen < at) return 0;
  switch (what) {
    case kill_it:
      if (seen == at) kill(getpid(), SIGKILL);
      return 0;
    case fail_once:
      if (seen != at) return 0;
      errno = EIO;
      return 1;
    case fail_on: errno = EIO; return 1;
    case full:
      if (!writes) return 0;
      errno = ENOSPC;
      return 1;
    default: return 0;
  }
}

#define REAL(name) \
  static decltype(&::name) real_##name = nullptr; \
  if (!real_##name) real_##name = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name))

static int opened(int fd) {
  if (fd >= 0 && fd < static_cast<int>(sizeof tracked)) tracked[fd] = 1;
  return fd;
}

int open(const char* path, int flags, ...) {
  REAL(open);
  mode_t mode = 0;
  if (flags & O_CREAT) {
    va_list a;
    va_start(a, flags);
    mode = static_cast<mode_t>(va_arg(a, int));
    va_end(a);
  }
  if (!ours(path)) return real_open(path, flags, mode);
  if (step((flags & O_CREAT) != 0)) return -1;
  return opened(real_open(path, flags, mode));
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

ssize_t read(int fd, void* buf, size_t n) {
  REAL(read);
  if (tracked_fd(fd) && step(0)) return -1;
  return real_read(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (tracked_fd(fd) && step(1)) return -1;
  return real_write(fd, buf, n);
}

int fsync(int fd) {
  REAL(fsync);
  if (tracked_fd(fd) && step(0)) return -1;
  return real_fsync(fd);
}

int close(int fd) {
  REAL(close);
  if (tracked_fd(fd)) {
    tracked[fd] = 0;
    if (step(0)) {
      real_close(fd);
      return -1;
    }
  }
  return real_close(fd);
}

int rename(const char* from, const char* to) {
  REAL(rename);
  if (ours(from) && step(0)) return -1;
  return real_rename(from, to);
}

int mkdir(const char* path, mode_t mode) {
  REAL(mkdir);
  if (ours(path) && step(1)) return -1;
  return real_mkdir(path, mode);
}

int rmdir(const char* path) {
  REAL(rmdir);
  if (ours(path) && step(0)) return -1;
  return real_rmdir(path);
}

int unlink(const char* path) {
  REAL(unlink);
  if (ours(path) && step(0)) return -1;
  return real_unlink(path);
}

DIR* opendir(const char* path) {
  REAL(opendir);
  if (ours(path) && step(0)) return nullptr;
  return real_opendir(path);
}

}  // extern "C"
