/*
 * Starts threads and keeps their handles in one locked list, which the final wait empties and
 * joins.
 */
#include "updater/steps/worker.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace packsync {

namespace {

std::atomic<void (*)()> thread_preparation{nullptr};
std::mutex workers_lock;
// Destroying a std::thread that is still joinable ends the process, so these are joined before
// exit.
std::vector<std::thread> workers;

}  // namespace

void on_every_thread(void (*prepare)()) { thread_preparation.store(prepare); }

void prepare_this_thread() {
  if (auto prepare = thread_preparation.load()) prepare();
}

void start_worker(std::function<void()> body) {
  std::thread t([body = std::move(body)] {
    prepare_this_thread();
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "packsync: a worker step failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "packsync: a worker step failed\n");
    }
  });
  std::lock_guard lock(workers_lock);
  workers.push_back(std::move(t));
}

void wait_for_workers() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(workers_lock);
    // Taking the list out lets the joins run without the lock; otherwise a worker calling
    // start_worker would block on it while being joined here.
    running.swap(workers);
  }
  for (auto& t : running)
    if (t.joinable()) t.join();
}

}  // namespace packsync
