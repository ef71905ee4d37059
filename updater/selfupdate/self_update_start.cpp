// What every start does first: the switch of a new version that an earlier run began, finished or
// undone, and the switch itself when this process is the new version started to make it.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "updater/fs/fs.h"
#include "updater/fs/swap.h"
#include "updater/selfupdate/self_update.h"

namespace packsync {

namespace {

using namespace std::chrono_literals;

bool rolled_back = false;

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::uint32_t> number(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoull(text));
}

void set_state(const fs::swap_folders& f, fs::journal& j, std::string state) {
  j.state = std::move(state);
  fs::write_journal(f, j);
}

// The staging folder, once the process that ran from it (its files in use until then) has ended.
void remove_staging(const fs::swap_folders& f, std::optional<std::uint32_t> previous) noexcept {
  try {
    if (previous) fs::wait_for_end(*previous, 10s);
    for (int attempt = 0; attempt < 20; ++attempt) {
      try {
        fs::remove_tree(f.staging);
        return;
      } catch (const fs::fs_error&) {
        // a virus scanner reading the new files for a moment
        std::this_thread::sleep_for(100ms);
      }
    }
  } catch (...) {
  }
}

// Starts `program` as the process that goes on in this one's place; false when it cannot start.
bool hand_over(const std::string& program, const fs::environment_additions& env) {
  return fs::start_program(program, env).has_value();
}

// The new version, started from S\new by the old one: waits for the old one to end, then makes the
// switch and starts the new packsync.exe in P, or puts the old version back when that fails.
int make_switch(const std::string& program_folder) {
  const fs::swap_folders f = fs::swap_folders_for(program_folder);
  // One switcher at a time: a start that finished a switch may have started another.
  const auto lock = fs::hold_file(f.switching());
  if (!lock) return 0;
  auto j = fs::read_journal(f);
  if (!j) return 0;
  const std::string me = std::to_string(fs::own_process());
  if (j->state == "unpacked") {
    j->set("switcher", me);
    set_state(f, *j, "started");
  }
  test_stop("switcher started");
  if (const auto old = number(variable("PACKSYNC_WAIT_FOR"))) fs::wait_for_end(*old, std::chrono::hours(24 * 365));
  j = fs::read_journal(f);
  // The old version ended without letting it go on (Close, or it died): nothing changes.
  if (!j || (j->state != "go" && j->state != "swapping")) return 0;
  j->set("switcher", me);
  const fs::environment_additions env{{"PACKSYNC_SWITCH_FOR", ""}, {"PACKSYNC_WAIT_FOR", me}};
  const std::string program = f.program + "\\packsync.exe";
  try {
    set_state(f, *j, "swapping");
    fs::install_new(f, [](const std::string& step) { test_stop(step); });
    set_state(f, *j, "swapped");
    test_stop("swapped");
    // The new version shows that it runs by writing "running".
    if (const auto started = fs::start_program(program, env)) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < until) {
        const auto now = fs::read_journal(f);
        if (now && now->state == "running") return 0;
        if (!now) return 0;
        if (fs::wait_for_end(*started, 50ms)) break;
      }
      fs::stop_program(*started);
    }
  } catch (...) {
    // the old version goes back in
  }
  try {
    fs::restore_old(f);
    set_state(f, *j, "rolled back");
  } catch (...) {
    // the next start tries the switch again
  }
  hand_over(program, env);
  return 0;
}

}  // namespace

bool rolled_back_at_start() noexcept { return rolled_back; }

std::optional<int> self_update_at_start() noexcept {
  try {
    if (const std::string to = variable("PACKSYNC_SWITCH_FOR"); !to.empty()) return make_switch(to);
    const fs::swap_folders f = fs::swap_folders_for(fs::program_folder());
    if (!fs::exists(f.staging)) return std::nullopt;
    auto j = fs::read_journal(f);
    const std::string state = j ? j->state : "";
    const auto previous = number(variable("PACKSYNC_WAIT_FOR"));
    if (state == "swapped") {
      test_stop("new version start");
      set_state(f, *j, "running");
      remove_staging(f, previous);
    } else if (state == "swapping" || state == "go") {
      // A switch cut off half-way: the new version in S\new, whole, makes it again, and this
      // process (perhaps of mixed files) does nothing more.
      const std::string unpacked = f.unpacked() + "\\packsync.exe";
      if (fs::exists(unpacked) &&
          hand_over(unpacked, {{"PACKSYNC_SWITCH_FOR", f.program}, {"PACKSYNC_WAIT_FOR", std::to_string(fs::own_process())}}))
        return 0;
      fs::restore_old(f);
      remove_staging(f, previous);
    } else if (state == "rolled back") {
      rolled_back = true;
      remove_staging(f, previous);
    } else if (state == "downloading" || state == "unpacked" || state == "started") {
      // Another run of this folder at work, or one that was cut off before the switch began.
      const std::string owner = j->value("process");
      const auto pid = number(owner.substr(0, owner.find('@')));
      if (!pid || fs::process_identity(*pid) != owner) remove_staging(f, number(j->value("switcher")));
    } else {
      remove_staging(f, previous);
    }
  } catch (...) {
    // whatever is left stays for the next start; this one runs as it is
  }
  return std::nullopt;
}

}  // namespace packsync
