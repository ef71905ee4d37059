#include "updater/steps/packlist.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>

#include "updater/steps/client.h"
#include "updater/steps/manifest_fetch.h"
#include "updater/steps/packlist_reader.h"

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
  if (!reader.feed(body) || !reader.finish()) return std::nullopt;
  return out;
}

void get_files(run_state& st) {
  try {
    const auto client = run_client(st);
    change_list entries;
    packlist_reader reader(entries);
    bool valid = true;
    std::uint64_t announced = 0;
    bool ok_status = true;
    http_client::handlers h;
    h.on_head = [&](const http_head& head) {
      // An error page is no pack list, whatever it holds.
      ok_status = head.status >= 200 && head.status <= 299;
      announced = head.content_length.value_or(0);
      // a pack list entry takes 70 bytes or more; a server's word is not trusted beyond a few MB
      entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, 16u << 20) / 64));
      return ok_status;
    };
    h.on_chunk = [&](std::string_view chunk, std::uint64_t received) {
      // The list is read while it arrives, so it is ready with its last byte. One that is already
      // known to be wrong is not read further.
      valid = reader.feed(chunk);
      // Without an announced size the gauge has nothing to measure against; it waits for the end.
      if (announced > 0) st.prg.set(percent(static_cast<double>(received), static_cast<double>(announced)));
      return valid;
    };
    // The manifest and its signature travel beside the list, on the same connection when the
    // server speaks HTTP/2: they cost no round trip of their own.
    constexpr std::uint64_t list_id = 0;
    manifest_fetch manifest(st, list_id + 1);
    client->start(list_id, st.settings.pack_list_url, h);
    manifest.start(*client);
    bool list_done = false;
    while (!list_done || !manifest.done()) {
      if (st.stop.load() != 0) {
        client->cancel_all();
        return;
      }
      for (const http_client::ended& e : client->wait()) {
        if (manifest.take(e)) continue;
        if (e.id != list_id) continue;
        list_done = true;
        if (e.thrown || e.how != http_client::ending::complete || !ok_status || !valid || !reader.finish()) {
          client->cancel_all();
          return fail(st);
        }
      }
    }
    if (st.stop.load() != 0) return;
    const auto checked = manifest.conclude(st);
    if (!checked.trusted) {
      st.prg.fail(manifest_failure);
      return;
    }
    st.manifest = checked.manifest;
    st.files.insert(st.files.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    st.prg.finish();
  } catch (const http_error& e) {
    if (!e.cancelled()) fail(st);
  } catch (...) {
    fail(st);
  }
}

}  // namespace packsync
