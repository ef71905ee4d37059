#include "updater/selfupdate/self_update.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "updater/fs/fs.h"
#include "updater/fs/program.h"
#include "updater/fs/versions.h"
#include "updater/selfupdate/unzip.h"
#include "updater/steps/client.h"
#include "updater/steps/retry.h"
#include "updater/trust/minisign.h"

namespace packsync {

namespace {

using namespace std::chrono_literals;
namespace v = fs::versions;

// A manifest and a signature are a few hundred bytes; nothing larger is read.
constexpr std::size_t small_file_limit = 64 * 1024;
// The check should be over while the player reads the first box; beyond this it says nothing.
constexpr auto check_limit = 15s;
// Beside the new version's own size, what the disk keeps free after unpacking it.
constexpr std::uint64_t free_space_margin = 32u << 20;

bool ok_status(long status) { return status >= 200 && status <= 299; }

bool stopped(const run_state& st) { return st.stop.load(std::memory_order_acquire) != 0; }

// Sleeps for `wait`, or less once Close is pressed.
void pause(const run_state& st, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!stopped(st) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
}

enum class fetched { whole, damaged, unreachable, cancelled };

// The zip into `body`, resumed where a broken transfer left it, tried again as the update pass
// tries a file. `whole` only for exactly `expected` bytes of a 2xx answer.
fetched download(run_state& st, self_update_state& self, http_client& client, std::string& body) {
  const std::uint64_t expected = self.offer.size;
  file_tries tries;
  std::string validator;
  std::uint64_t id = 1u << 20;
  while (true) {
    if (stopped(st)) return fetched::cancelled;
    http_range range;
    if (!body.empty() && !validator.empty()) {
      range.from = body.size();
      range.if_range = validator;
    } else {
      body.clear();
    }
    bool too_long = false;
    long status = 0;
    http_client::handlers h;
    h.on_head = [&](const http_head& head) {
      status = head.status;
      if (head.status == 206) {
        // only the rest of this very zip: from the byte asked for, of the length the manifest says
        const http_content_range& r = head.content_range;
        if (head.encoded || r.first != range.from || (r.total && *r.total != expected)) return false;
      } else {
        body.clear();
      }
      validator = !head.etag.empty() && !head.etag.starts_with("W/") ? head.etag : head.last_modified;
      return ok_status(head.status);
    };
    h.on_chunk = [&](std::string_view chunk, std::uint64_t) {
      if (body.size() + chunk.size() > expected) {
        too_long = true;
        return false;
      }
      body.append(chunk);
      self.prg.set(percent(static_cast<double>(body.size()), static_cast<double>(expected)));
      return !stopped(st);
    };
    // never compressed on the way, so that the bytes held are the zip's and can be resumed
    range.identity = true;
    client.start(++id, self.offer.zip_url, h, range);
    http_client::ended end;
    bool over = false;
    while (!over) {
      if (stopped(st)) {
        client.cancel_all();
        return fetched::cancelled;
      }
      for (auto& e : client.wait())
        if (e.id == id) {
          end = std::move(e);
          over = true;
        }
    }
    if (too_long) return fetched::damaged;
    try_end how = try_end::failed;
    switch (end.how) {
      case http_client::ending::complete:
        if (ok_status(status)) return body.size() == expected ? fetched::whole : fetched::damaged;
        how = is_busy(status) ? try_end::busy : try_end::failed;
        break;
      case http_client::ending::abandoned:
        // a 206 from elsewhere than asked: start over; a busy answer waits as the update pass does
        if (ok_status(status)) {
          body.clear();
          validator.clear();
          how = try_end::broken;
        } else if (is_busy(status)) {
          how = try_end::busy;
        }
        break;
      case http_client::ending::unreached: how = try_end::unreached; break;
      case http_client::ending::broken: how = try_end::broken; break;
      case http_client::ending::cancelled: return fetched::cancelled;
      case http_client::ending::failed: how = try_end::failed; break;
    }
    const next_try next = after_try(st.settings.retry, tries, how, end.head.retry_after);
    if (!next.again) return fetched::unreachable;
    pause(st, next.wait);
  }
}

std::string program_root(const self_update_state& self) {
  return self.program_folder.empty() ? v::root_of_program() : self.program_folder;
}

}  // namespace

std::string release_question(const std::string& offered, const std::string& running) {
  return "There's a new version of me, " + offered + ". You have " + running +
         ". Would you like me to get it now? I'll start it in my place, and it will update your soundpack.";
}

std::string release_ready_text(const std::string& offered) {
  return "I've got version " + offered + ". When you press OK, I'll close, and it will start in my place and update "
         "your soundpack.";
}


void check_release(run_state& st, self_update_state& self) {
  try {
    const auto& s = st.settings;
    // A version still on trial offers nothing: what it would be the old version of has not yet
    // shown that it works.
    const auto p = v::read_pointer(program_root(self));
    const bool on_trial = p && p->trying == s.version && !p->back;
    if (!rolled_back_at_start() && !on_trial && !s.release_url.empty() && minisign::parse_public_key(s.pack_key)) {
      const auto client = run_client(st);
      std::string bodies[2];
      bool good[2] = {false, false};
      http_client::handlers h[2];
      for (int i = 0; i < 2; ++i) {
        h[i].on_head = [&good, i](const http_head& head) { return good[i] = ok_status(head.status); };
        h[i].on_chunk = [&bodies, i](std::string_view chunk, std::uint64_t) {
          bodies[i].append(chunk);
          return bodies[i].size() <= small_file_limit;
        };
      }
      // Both at once: on HTTP/2 one round trip on one connection, which the pack list then uses.
      client->start(1, s.release_url, h[0]);
      client->start(2, s.release_url + ".minisig", h[1]);
      const auto until = std::chrono::steady_clock::now() + check_limit;
      int open = 2;
      while (open > 0) {
        if (stopped(st) || std::chrono::steady_clock::now() >= until) {
          client->cancel_all();
          good[0] = good[1] = false;
          break;
        }
        for (const auto& e : client->wait()) {
          --open;
          if (e.how != http_client::ending::complete) good[e.id - 1] = false;
        }
      }
      if (good[0] && good[1])
        self.verdict = judge_release(s.pack_key, s.version, bodies[0], bodies[1], s.release_url, self.offer);
    }
  } catch (...) {
    self.verdict = release_verdict::none;
  }
  self.checked.store(1, std::memory_order_release);
}

void get_release(run_state& st, self_update_state& self) {
  try {
    const std::string root = program_root(self);
    const std::string app = v::app_folder(root);
    // A folder under Program Files, or on read-only media: nothing is downloaded for nothing.
    if (!fs::can_write_in(fs::is_directory(app) ? app : root))
      return self.prg.fail(release_read_only_text + fs::os_path(root) + release_read_only_end);

    std::string zip;
    const fetched got = download(st, self, *run_client(st), zip);
    if (got == fetched::cancelled) return;
    if (got == fetched::unreachable) return self.prg.fail(release_download_text);
    v::test_stop("downloaded");
    std::array<unsigned char, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(zip.data()), zip.size());
    if (got != fetched::whole || digest != self.offer.sha256) return self.prg.fail(release_damaged_text);
    if (stopped(st)) return;
    switch (install_release(root, st.settings.version, self.offer.version, zip)) {
      case installed::on_trial: break;
      case installed::damaged: return self.prg.fail(release_damaged_text);
      case installed::no_room: return self.prg.fail(release_no_room_text);
    }
    self.prg.finish();
  } catch (...) {
    self.prg.fail(release_damaged_text);
  }
}

installed install_release(const std::string& root, const std::string& running, const std::string& version,
                          std::string_view zip) noexcept {
  try {
    const auto layout = read_release_zip(zip, version);
    if (!layout) return installed::damaged;
    const std::string app = v::app_folder(root);
    // Room for the whole version and some to spare, so that the disk is not left full either.
    const auto room = v::free_bytes(fs::is_directory(app) ? app : root);
    if (room && *room < layout->unpacked + free_space_margin) return installed::no_room;
    v::remove_leftovers(root);
    v::unpacking into(root, version, running);
    bool first = true;
    const bool unpacked = unpack_release(zip, *layout, [&](const std::string& name, std::string_view bytes) {
      into.add(name, bytes);
      if (first) v::test_stop("unpacking");
      first = false;
    });
    if (!unpacked) return installed::damaged;
    into.finish();
    return installed::on_trial;
  } catch (const v::error& e) {
    return e.full() ? installed::no_room : installed::damaged;
  } catch (...) {
    return installed::damaged;
  }
}

void start_new_version(const self_update_state& self) noexcept {
  try {
    // The launcher runs the version on trial, in this process's working folder; this process ends
    // at once, and touches nothing of it. A release that changes the launcher carries its own,
    // which runs it, so that the new launcher has run before it replaces the old one
    // (versions::change_launcher); the old one stays until then, and starts it just as well.
    const std::string root = program_root(self);
    const std::string own = v::join(v::version_folder(root, self.offer.version), v::launcher_name);
    fs::start_program(fs::what(own) == fs::kind::file ? own : v::join(root, v::launcher_name), {});
  } catch (...) {
    // the player's next start runs it
  }
}

void confirm_running_version(const self_update_state& self, const std::string& version) noexcept {
  try {
    v::test_stop("confirming");
    v::confirm(program_root(self), version);
  } catch (...) {
    // the pointer stays as it was: the next start goes back, or this version confirms next time
  }
}

}  // namespace packsync
