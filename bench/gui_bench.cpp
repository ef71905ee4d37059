// The GUI thread during a whole run over 5000 rows: how long each tick of the stage driver takes,
// how long the exclusion panel takes to fill, and how long its two bulk buttons take.
//
// The window is the real one; only the worker steps are stand-ins that fill the pending-change
// list and the update log the way the real ones would, with a few progress steps each, so the
// figures are the GUI thread's own. Message boxes are answered at once (Yes to both questions),
// the log is written below a temporary home folder. Needs a display. Prints one line
// "result key=value ...", with times in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/weakref.h>

#include "updater/fs/fs.h"
#include "updater/steps/text.h"
#include "updater/window/window.h"
#include "updater/steps/worker.h"

namespace {

using namespace packsync;
using clock_type = std::chrono::steady_clock;

constexpr int rows = 5000;
constexpr int folders = 250;
constexpr int updates_every = 4;  // every 4th pack file is older locally
constexpr int deletions = 1000;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Answers every box at once: Yes to the two questions, OK to everything else.
class answers : public wxModalDialogHook {
 public:
  int boxes = 0;

 protected:
  int Enter(wxDialog* dialog) override {
    ++boxes;
    if (boxes > 20) return wxID_CANCEL;  // something is looping; the run will show it
    return dialog->GetTitle() == "Question." ? wxID_YES : wxID_OK;
  }
  void Exit(wxDialog*) override {}
};

// A step's progress in a few steps, as a worker would publish it.
void pace(run_state& st, int steps) {
  for (int i = 0; i < steps; ++i) {
    st.prg.set(i * 100 / steps);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

worker_steps stand_ins(const std::string& folder) {
  worker_steps w;
  w.find_folder = [folder](run_state& st) {
    pace(st, 3);
    st.folder = folder;
    st.prg.finish();
  };
  w.get_files = [](run_state& st) {
    pace(st, 5);
    const int pack_rows = rows - deletions;
    for (int i = 0; i < pack_rows; ++i) {
      const int d = i % folders;
      if (i < folders)
        st.files.push_back({make("sounds/Zarnith/area", std::to_string(d)), "directory", "directory"});
      else
        st.files.push_back({make("sounds/Zarnith/area", std::to_string(d), "/sound", std::to_string(i), ".wav"),
                            1'600'000'000.0 + i, "create"});
    }
    st.prg.finish();
  };
  w.load_local = [](run_state& st) {
    pace(st, 5);
    for (std::size_t i = folders; i < st.files.size(); i += updates_every) st.files[i].kind = "update";
    for (int i = 0; i < deletions; ++i)
      st.files.push_back({make("sounds\\Zarnith\\old\\gone", std::to_string(i), ".wav"), 1'500'000'000.0, "delete"});
    st.prg.finish();
  };
  w.update_pack = [](run_state& st) {
    const std::size_t n = st.files.size();
    for (std::size_t x = 0; x < n; ++x) {
      if (x % 500 == 0) {
        st.prg.set(static_cast<int>(x * 100 / n));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      st.log.push_back(make(st.files[x].kind == "directory" ? "Success! Create directory " : "Success! Update ",
                            st.files[x].path));
    }
    st.prg.finish();
  };
  return w;
}

class bench_app : public wxApp {
 public:
  bool OnInit() override { return true; }
};

struct tick_time {
  int stage_before;
  int stage_after;
  double ms;
};

}  // namespace

int main(int argc, char** argv) {
  const auto home = std::filesystem::temp_directory_path() / ("packsync-gui-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "documents");
  std::filesystem::create_directories(home / "VipMud");
  ::setenv("HOME", home.c_str(), 1);

  // Nothing may hang: a run that has not ended by then is reported and the process ends.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::fprintf(stderr, "gui_bench: the run did not end within 120 s\n");
    std::_Exit(3);
  }).detach();

  wxApp::SetInstance(new bench_app);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "gui_bench: cannot start wx (is DISPLAY set?)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  answers hook;
  hook.Register();

  auto st = std::make_shared<run_state>();
  std::vector<tick_time> ticks;
  double fill_ms = -1, delete_ms = -1, update_ms = -1, backto_ms = -1, finish_ms = -1;
  std::size_t listed = 0, excluded = 0, logged = 0;

  wxWeakRef<Mywin> win = new Mywin(nullptr, window_title, st, stand_ins((home / "VipMud").string()),
                                   [](const std::string&) { return true; });
  // Every tick goes through this timed handler instead of straight to the driver.
  win->Unbind(wxEVT_TIMER, &Mywin::check, win.get(), win->timer.GetId());
  win->Bind(
      wxEVT_TIMER,
      [&](wxTimerEvent& event) {
        Mywin* w = win.get();
        if (!w) return;
        const int before = w->stage;
        const auto start = clock_type::now();
        w->check(event);
        const double took = ms_since(start);
        const int after = win ? w->stage : 5;
        ticks.push_back({before, after, took});
        if (before == 2 && after == 3) {
          fill_ms = took;
          listed = st->files.size();
          // The player's part: both bulk buttons, then Done, each timed as its click would be.
          w->CallAfter([&, w] {
            wxCommandEvent click(wxEVT_BUTTON);
            auto t = clock_type::now();
            w->exclude_delete(click);
            delete_ms = ms_since(t);
            t = clock_type::now();
            w->exclude_update(click);
            update_ms = ms_since(t);
            excluded = w->exclude.size();
            t = clock_type::now();
            w->backto(click);
            backto_ms = ms_since(t);
          });
        }
        if (after == 5) {
          finish_ms = took;
          logged = st->log.size();
        }
      },
      win->timer.GetId());

  const auto run_start = clock_type::now();
  wxTheApp->OnRun();  // ends when the window is gone
  const double run_ms = ms_since(run_start);
  wait_for_workers();
  wxEntryCleanup();

  double max_tick = 0;
  int max_stage = -1;
  for (const auto& t : ticks) {
    const bool set_apart = (t.stage_before == 2 && t.stage_after == 3) || t.stage_after == 5;
    if (!set_apart && t.ms > max_tick) {
      max_tick = t.ms;
      max_stage = t.stage_after;
    }
  }
  const bool log_written = fs::exists((home / "documents" / "Zarnith Soundpack update Log.txt").string());
  std::printf(
      "result run_ms=%.1f ticks=%zu max_tick_ms=%.3f max_tick_stage=%d fill_ms=%.1f rows=%zu "
      "exclude_delete_ms=%.1f exclude_update_ms=%.1f excluded=%zu backto_ms=%.1f finish_ms=%.1f log_lines=%zu "
      "log_written=%d boxes=%d\n",
      run_ms, ticks.size(), max_tick, max_stage, fill_ms, listed, delete_ms, update_ms, excluded, backto_ms, finish_ms,
      logged, log_written ? 1 : 0, hook.boxes);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return fill_ms >= 0 && finish_ms >= 0 && log_written ? 0 : 1;
}
