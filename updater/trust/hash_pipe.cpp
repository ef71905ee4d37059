#include "updater/trust/hash_pipe.h"

#include <system_error>

namespace packsync {

namespace {

// Blocks of this size go to the hashing thread, at most `most_waiting` at a time (4 MiB). Each
// download in flight fills a block of its own, so with 256 in flight up to 16 MiB more are being
// filled.
constexpr std::size_t block_size = 64 * 1024;
constexpr std::size_t most_waiting = 64;

}  // namespace

struct hash_pipe::stream {
  sha256 hash;
  std::string block;
  // Blocks handed over and not yet hashed; guarded by the pipe's lock.
  int pending = 0;
};

hash_pipe::~hash_pipe() {
  {
    std::lock_guard g(lock_);
    quit_ = true;
  }
  work_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<hash_pipe::stream> hash_pipe::open() { return std::make_shared<stream>(); }

void hash_pipe::feed(const std::shared_ptr<stream>& s, std::string_view bytes) {
  s->block.append(bytes);
  if (s->block.size() >= block_size) push(s);
}

void hash_pipe::push(const std::shared_ptr<stream>& s) {
  if (s->block.empty()) return;
  std::unique_lock l(lock_);
  if (!worker_.joinable() && !inline_) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // no thread to be had: the bytes are hashed here, slower but the same
      inline_ = true;
    }
  }
  if (inline_) {
    l.unlock();
    wait_for(*s);
    s->hash.update(s->block);
    s->block.clear();
    return;
  }
  done_.wait(l, [&] { return queue_.size() < most_waiting; });
  ++s->pending;
  queue_.emplace_back(s, std::move(s->block));
  if (!spare_.empty()) {
    s->block = std::move(spare_.back());
    spare_.pop_back();
  } else {
    s->block = std::string();
  }
  l.unlock();
  s->block.clear();
  s->block.reserve(block_size + 8192);
  work_.notify_one();
}

void hash_pipe::wait_for(stream& s) {
  std::unique_lock l(lock_);
  done_.wait(l, [&] { return s.pending == 0; });
}

sha256_digest hash_pipe::finish(const std::shared_ptr<stream>& s) {
  // The last block is hashed here: handing it over and waiting for it would cost each small file
  // two thread switches, more than hashing it.
  wait_for(*s);
  s->hash.update(s->block);
  s->block.clear();
  return s->hash.finish();
}

void hash_pipe::reset(const std::shared_ptr<stream>& s) {
  wait_for(*s);
  s->block.clear();
  s->hash.reset();
}

void hash_pipe::run() {
  std::unique_lock l(lock_);
  for (;;) {
    work_.wait(l, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto [s, block] = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    done_.notify_all();
    try {
      s->hash.update(block);
    } catch (...) {
      // a hash that failed cannot match: the download is then a broken try, never a file
      s->hash.reset();
      s->hash.update("hashing failed");
    }
    l.lock();
    --s->pending;
    if (spare_.size() < most_waiting + 2) spare_.push_back(std::move(block));
    done_.notify_all();
  }
}

}  // namespace packsync
