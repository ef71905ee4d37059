#pragma once
// The progress value a worker step publishes and the stage driver polls.
//
// It holds a percentage (0..100), `done` (the step has finished) or a failure text. The worker is
// its only writer until its final write; that final write is a release store, and the driver's
// read an acquire, so everything the worker wrote before (the pending-change list, the update
// log, the failure text itself) is visible to the driver once it sees the final value.
#include <atomic>
#include <string>

namespace packsync {

// The whole part of (done / total) * 100, divided first in double precision, then truncated:
// 29 of 100 gives 28, because 0.29 * 100 is slightly below 29.
inline int percent(double done, double total) { return static_cast<int>(done / total * 100.0); }

class progress {
 public:
  static constexpr int done = 101;

  struct reading {
    int value = 0;        // percentage or `done`; meaningless when failed
    bool failed = false;  // the step has failed; `text` is the message for the user
    std::string text;
  };

  void set(int value) noexcept { value_.store(value, std::memory_order_release); }
  void finish() noexcept { set(done); }
  void fail(std::string text) {
    text_ = std::move(text);
    value_.store(failed_marker, std::memory_order_release);
  }

  reading read() const {
    const int v = value_.load(std::memory_order_acquire);
    if (v == failed_marker) return {0, true, text_};
    return {v, false, {}};
  }

 private:
  static constexpr int failed_marker = -1;
  std::atomic<int> value_{0};
  std::string text_;
};

}  // namespace packsync
