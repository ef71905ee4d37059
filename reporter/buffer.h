#pragma once
// The reporter's in-memory log: text that only grows.
#include <mutex>
#include <string>
#include <string_view>

namespace packsync {

// Records may come from any thread, and `post` reads the whole text while they do, so every append
// and every snapshot takes the one lock; an append is one whole record, never interleaved.
class log_buffer {
 public:
  void append(std::string_view text);
  std::string str() const;

 private:
  mutable std::mutex lock_;
  std::string text_;
};

}  // namespace packsync
