#pragma once
// The updater's one window: the information panel, the exclusion panel and the stage driver's
// timer. The window is a thin shell: the work is done by the worker steps over the run's shared
// state, and the window only reads their progress.
#include <functional>
#include <memory>
#include <string>

#include <wx/frame.h>
#include <wx/timer.h>

#include "updater/steps/review.h"
#include "updater/window/review_list.h"
#include "updater/steps/state.h"
#include "updater/window/worker_steps.h"

class wxCloseEvent;
class wxGauge;
class wxListEvent;
class wxPanel;
class wxTextCtrl;

namespace packsync {

struct self_update_state;

inline const char* const window_title = "Zarnith Soundpack Updator, by Quillfen";

class Mywin : public wxFrame {
 public:
  // `st` is the run's state, shared with the worker threads; `work` the bodies of the four worker
  // steps; `open_document` hands a file to the desktop's default application.
  Mywin(wxWindow* parent, const wxString& title, std::shared_ptr<run_state> st = std::make_shared<run_state>(),
        worker_steps work = real_steps(), std::function<bool(const std::string&)> open_document = {});

  void main();
  void endit(wxCommandEvent& event);
  void showpanel(wxPanel* shown);
  void check(wxTimerEvent& event);
  void exclude_files();
  void exclude_delete(wxCommandEvent& event);
  void exclude_update(wxCommandEvent& event);
  void toggle(wxListEvent& event);
  void backto(wxCommandEvent& event);
  // Each starts its step on a worker thread over the shared state; the thread never touches the
  // window, so closing the window while it runs is safe.
  void find_folder();
  void get_files();
  void load_local();
  void update_pack();
  // The program's own update (self_update_ui.cpp): the release check started beside folder
  // discovery; after the first stage box, its offer, then the pack list; once that stage has
  // passed, a version on trial is confirmed.
  void check_release();
  void offer_release();
  void confirm_release();

  std::shared_ptr<run_state> st;
  wxPanel* panel = nullptr;
  wxGauge* progress = nullptr;
  // The line that names the stage that runs: where the focus goes after each box.
  wxTextCtrl* status = nullptr;
  wxTimer timer;
  packsync::progress& prg;
  int stage = 0;
  wxPanel* panel2 = nullptr;
  review_list* bmenu = nullptr;
  change_list exclude;

 private:
  void start(const std::function<void(run_state&)>& step);
  void tick(bool& advancing);
  void enter_stage(const char* message, void (Mywin::*step)());
  void show_stage(const char* words);
  void on_activate(wxActivateEvent& event);
  static const char* stage_words(int stage);
  void finish();
  void on_size(wxSizeEvent& event);
  void closed(wxCloseEvent& event);
  void exclude_kind(const std::string& kind);
  void mark_row(size_t row, bool excluded);
  void nothing_to_do();

  bool release_tick();

  enum class release_phase { none, waiting, busy, downloading };
  release_phase release_phase_ = release_phase::none;
  std::shared_ptr<self_update_state> self_;

  bool placed_ = false;
  // The stage's line is to take the focus once the window is active again after a box.
  bool stage_focus_pending_ = false;
  // What a mark on one row carries with it, and which rows are marked now.
  std::unique_ptr<review_rows> review_;
  std::vector<bool> marked_;
  worker_steps work_;
  std::function<bool(const std::string&)> open_document_;
};

}  // namespace packsync
