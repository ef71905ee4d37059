#pragma once
// SHA-256 of many download streams at once, computed on a thread of its own: the update pass's
// thread, which receives, decrypts and writes every body, only copies the bytes into blocks and
// hands them over, so that hashing does not slow a fast link. At most a few MiB wait at any time;
// beyond that feeding waits for the hashing.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "updater/trust/sha256.h"

namespace packsync {

class hash_pipe {
 public:
  // One byte stream's hash. Fed, finished and reset from one thread (the update pass's).
  struct stream;

  hash_pipe() = default;
  // Waits for the hashing thread, which first hashes what is still waiting (a few MiB at most).
  ~hash_pipe();
  hash_pipe(const hash_pipe&) = delete;
  hash_pipe& operator=(const hash_pipe&) = delete;

  std::shared_ptr<stream> open();
  void feed(const std::shared_ptr<stream>& s, std::string_view bytes);
  // The digest of everything fed since the start or the last reset; the stream starts over.
  sha256_digest finish(const std::shared_ptr<stream>& s);
  void reset(const std::shared_ptr<stream>& s);

 private:
  void push(const std::shared_ptr<stream>& s);
  void wait_for(stream& s);
  void run();

  std::mutex lock_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::pair<std::shared_ptr<stream>, std::string>> queue_;
  // Blocks already hashed, kept for reuse: a fresh block of this size costs its pages' faults.
  std::vector<std::string> spare_;
  bool quit_ = false;
  bool inline_ = false;
  std::thread worker_;
};

}  // namespace packsync
