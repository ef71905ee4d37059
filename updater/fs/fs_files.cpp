// Reading and writing whole files through stdio, the same on every system, and the layer's one
// way to fail.
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "updater/fs/fs.h"
#include "updater/fs/fs_native.h"

namespace packsync::fs {

namespace detail {

// Loads and stores whole files through stdio streams, asks what is at a path within a time limit,
// and creates missing parent folders. Streams come from detail::open_file, which converts the path
// for each system, so the loops here stay the same on all of them. Failures of these steps end in
// this one throw.
void fail(std::string_view what, std::string_view path, bool held) {
  throw fs_error(std::string(what) + ": " + std::string(path), held);
}

void check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) fail("path holds a NUL byte", path);
}

void write_or_fail(std::FILE* f, std::string_view bytes, std::string_view path) {
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("cannot write", path);
}

}  // namespace detail

using detail::fail;

namespace {

void close_or_fail(std::FILE* f, std::string_view path) {
  if (std::fclose(f) != 0) fail("cannot close", path);
}

}  // namespace

std::string read_all(std::string_view path) {
  std::FILE* f = detail::open_file(path, detail::open_for::reading);
  if (!f) fail("cannot open", path);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The error flag has to be read while the stream is still open; throwing waits until after the
  // close, so a failed read does not leak it.
  const bool bad = std::ferror(f) != 0;
  close_or_fail(f, path);
  if (bad) fail("cannot read", path);
  return out;
}

void write_all(std::string_view path, std::string_view bytes) {
  std::FILE* f = detail::open_file(path, detail::open_for::writing);
  if (!f) fail("cannot create", path);
  try {
    detail::write_or_fail(f, bytes, path);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  // Buffered bytes may reach the disk only in this close, so a full disk can show up here first.
  close_or_fail(f, path);
}

std::optional<kind> what_within(std::string_view path, std::chrono::milliseconds limit) {
  struct answer {
    std::mutex lock;
    std::condition_variable told;
    std::optional<kind> k;
  };
  // Shared ownership, because after a timeout the detached thread may still write its answer when
  // this call has returned.
  auto a = std::make_shared<answer>();
  try {
    std::thread([a, p = std::string(path)] {
      const kind k = what(p);
      std::lock_guard hold(a->lock);
      a->k = k;
      a->told.notify_all();
    }).detach();
  } catch (...) {
    return what(path);  // no thread to spare: asked here, unbounded
  }
  std::unique_lock hold(a->lock);
  a->told.wait_for(hold, limit, [&] { return a->k.has_value(); });
  // Empty means no answer in time, which differs from kind::none.
  return a->k;
}

void make_parents(std::string_view file) {
  std::vector<std::string> missing;
  for (std::string folder(file);;) {
    const std::size_t sep = folder.find_last_of("/\\");
    if (sep == std::string::npos || sep == 0) break;
    folder.resize(sep);
    if (exists(folder)) break;
    missing.push_back(folder);
  }
  // Deepest was collected first: for "a/b/c/d.wav" with only "a" present, missing holds "a/b/c",
  // "a/b", and the reverse walk makes each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) make_folder(*it);
}

}  // namespace packsync::fs
