#include "updater/steps/packlist.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "updater/steps/client.h"
#include "updater/steps/manifest_fetch.h"
#include "updater/steps/packlist_reader.h"
#include "updater/steps/retry.h"

namespace packsync {

namespace {

// The step's one failure, for every way the download or the list can go wrong.
void fail(run_state& st) noexcept {
  try {
    st.prg.fail(pack_list_failure);
  } catch (...) {
    // no memory left for the text: nothing better can be done
  }
}

}  // namespace

std::optional<change_list> parse_pack_list(std::string_view body) {
  change_list out;
  // a pack list entry takes 70 bytes or more, so this saves the regrowing
  out.reserve(body.size() / 64);
  packlist_reader reader(out);
  if (body.size() > pack_list_most_bytes || !reader.feed(body) || !reader.finish() ||
      out.size() > pack_list_most_entries)
    return std::nullopt;
  return out;
}

namespace {

// One try of the pack list and what came of it.
struct list_try {
  try_end how = try_end::failed;
  std::optional<std::chrono::seconds> retry_after;
};

// How a try of the list ended, as the retry policy knows it; `valid`: the list as read so far.
try_end end_of(const http_client::ended& e, bool valid, bool within_caps) {
  using ending = http_client::ending;
  const long status = e.head.status;
  switch (e.how) {
    case ending::complete:
    case ending::abandoned:
      if (is_busy(status)) return try_end::busy;
      if (!within_caps) return try_end::failed;
      return e.how == ending::complete && status >= 200 && status <= 299 && valid ? try_end::success
                                                                                 : try_end::failed;
    case ending::unreached:
      return try_end::unreached;
    case ending::broken:
      return try_end::broken;
    default:
      return try_end::failed;
  }
}

}  // namespace

void get_files(run_state& st) {
  try {
    const auto client = run_client(st);
    const retry_policy& policy = st.settings.retry;
    file_tries tries;
    std::uint64_t next_id = 0;
    const auto began = retry_clock::now();
    // Since when the server has said nothing: the step's beginning, or its last answer.
    auto heard = [&] { return std::max(began, client->last_heard()); };
    auto stopped = [&] { return st.stop.load(std::memory_order_acquire) != 0; };
    // A wait that looks at the stop flag often; false when stopped.
    auto pause = [&](retry_clock::duration wait) {
      for (const auto due = retry_clock::now() + wait; retry_clock::now() < due;) {
        if (stopped()) return false;
        std::this_thread::sleep_for(std::min<retry_clock::duration>(due - retry_clock::now(), std::chrono::milliseconds(50)));
      }
      return true;
    };
    bool rechecked = false;
    for (;;) {
      change_list entries;
      packlist_reader reader(entries);
      bool valid = true, within_caps = true;
      std::uint64_t announced = 0, decoded = 0;
      http_client::handlers h;
      h.on_head = [&](const http_head& head) {
        // An error page is no pack list, whatever it holds.
        announced = head.content_length.value_or(0);
        // a pack list entry takes 70 bytes or more; a server's word is not trusted beyond a few MB
        entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, 16u << 20) / 64));
        return head.status >= 200 && head.status <= 299;
      };
      h.on_chunk = [&](std::string_view chunk, std::uint64_t received) {
        // The list is read while it arrives, so it is ready with its last byte. One that is
        // already known to be wrong, or larger than any pack, is not read further.
        decoded += chunk.size();
        valid = reader.feed(chunk);
        within_caps = decoded <= pack_list_most_bytes && entries.size() <= pack_list_most_entries;
        // Without an announced size the gauge has nothing to measure against; it waits for the end.
        if (announced > 0) st.prg.set(percent(static_cast<double>(received), static_cast<double>(announced)));
        return valid && within_caps && !stopped();
      };
      // The manifest and its signature travel beside the list, on the same connection when the
      // server speaks HTTP/2: they cost no round trip of their own. Each try asks for them anew,
      // with ids of its own, so that nothing of an earlier try is taken for this one's.
      const std::uint64_t list_id = next_id;
      next_id += 3;
      manifest_fetch manifest(st, list_id + 1);
      client->start(list_id, st.settings.pack_list_url, h);
      manifest.start(*client);
      std::optional<http_client::ended> end;
      try_end how = try_end::failed;
      bool list_whole = false;
      while (!end || (list_whole && !manifest.done())) {
        if (stopped()) return client->cancel_all();
        // A try that has heard nothing for the step's patience is given up with the step.
        if (list_given_up(policy, heard(), retry_clock::now())) {
          client->cancel_all();
          return fail(st);
        }
        for (http_client::ended& e : client->wait()) {
          if (manifest.take(e)) continue;
          if (e.id != list_id) continue;
          end = std::move(e);
          if (!end->thrown) how = end_of(*end, valid && reader.finish(), within_caps);
          list_whole = !end->thrown && how == try_end::success;
        }
      }
      if (stopped()) return client->cancel_all();
      if (end->thrown) {
        client->cancel_all();
        return fail(st);
      }
      if (list_whole) {
        const auto checked = manifest.conclude(st);
        if (!checked.trusted && checked.changing && !rechecked) {
          rechecked = true;
          if (!pause(policy.manifest_recheck)) return;
          continue;
        }
        if (!checked.trusted) return st.prg.fail(manifest_failure);
        st.manifest = checked.manifest;
        st.files.insert(st.files.end(), std::make_move_iterator(entries.begin()),
                        std::make_move_iterator(entries.end()));
        return st.prg.finish();
      }
      // The manifest's transfers of a failed try are not waited for.
      client->cancel_all();
      const next_try next = after_try(policy, tries, how, end->head.retry_after);
      if (!next.again || list_given_up(policy, heard(), retry_clock::now() + next.wait)) return fail(st);
      if (!pause(next.wait)) return;
    }
  } catch (...) {
    fail(st);
  }
}

}  // namespace packsync
