#include "updater/steps/retry.h"

#include <algorithm>

namespace packsync {

namespace {

// The loop stops at `most`, so a large `times` cannot overflow the wait.
std::chrono::milliseconds doubled(std::chrono::milliseconds first, int times, std::chrono::milliseconds most) {
  std::chrono::milliseconds w = first;
  for (int i = 0; i < times && w < most; ++i) w *= 2;
  return std::min(w, most);
}

}  // namespace

bool is_busy(long status) { return status == 503 || status == 429 || status == 502 || status == 504 || status == 408; }

next_try after_try(const retry_policy& p, file_tries& f, try_end how, std::optional<std::chrono::seconds> retry_after,
                   retry_clock::time_point now) {
  switch (how) {
    case try_end::success:
    case try_end::failed:
      return {};
    case try_end::unreached:
      // Only the server's silence, judged for the whole pass, ends these.
      break;
    case try_end::broken:
    case try_end::busy:
      // Counted before the test: with counted_tries at 5, the fifth such failure itself ends the
      // file.
      if (++f.counted >= p.counted_tries) return {};
      if (!f.first_counted) f.first_counted = now;
      if (now - *f.first_counted >= p.counted_for) return {};
      break;
  }
  // The post-increment leaves the first wait undoubled. Unreached tries raise `failures` too, so
  // by default the waits run 1, 2, 4, 8, then 16 s across mixed endings.
  const std::chrono::milliseconds wait = doubled(p.first_wait, f.failures++, p.longest_wait);
  if (how == try_end::busy && retry_after)
    return {true, std::min<std::chrono::milliseconds>(*retry_after, p.longest_retry_after)};
  return {true, wait};
}

next_try after_progress(file_tries& f) {
  f.first_counted.reset();
  f.failures = 0;
  return {true, std::chrono::milliseconds(0)};
}

bool list_given_up(const retry_policy& p, retry_clock::time_point last_heard, retry_clock::time_point at) {
  return at - last_heard > p.list_patience;
}

bool server_gone(const retry_policy& p, retry_clock::time_point last_heard, retry_clock::time_point now) {
  return now - last_heard > p.silence_limit;
}

std::optional<std::chrono::milliseconds> held_wait(const retry_policy& p, int nth, retry_clock::time_point first,
                                                   retry_clock::time_point now) {
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - first);
  // Past this test some time is left, so the wait below is above zero: by default, nth 5 at 1500
  // ms gets 1500, not 1600.
  if (spent >= p.held_for) return std::nullopt;
  // The last wait ends when the time allowed does, so a file let go just then is still caught.
  return std::min(doubled(p.held_first_wait, nth - 1, p.held_for), p.held_for - spent);
}

}  // namespace packsync
