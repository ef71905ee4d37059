// The window as it opens: what a keyboard and screen-reader user meets first.
#include <wx/button.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/uiaction.h>

#include "tests/support/frame_fixture.h"

namespace packsync::testing {
namespace {

class window : public frame_fixture {};

TEST_F(window, opens_named_with_the_gauge_focused_the_timer_running_and_discovery_started) {
  make_window();
  EXPECT_EQ(win->GetTitle(), window_title);
  EXPECT_EQ(win->GetName(), window_title);
  EXPECT_EQ(win->progress->GetName(), "Process Progress");
  EXPECT_EQ(win->progress->GetRange(), 100);
  EXPECT_TRUE(win->timer.IsRunning());
  EXPECT_EQ(win->timer.GetInterval(), 300);
  EXPECT_EQ(win->stage, 0);
  EXPECT_TRUE(pump([&] { return started[0] == 1; }));
  EXPECT_TRUE(pump([&] { return wxWindow::FindFocus() == win->progress; })) << "the gauge should have the focus";
}

TEST_F(window, is_fitted_to_its_panel_and_centred) {
  make_window();
  // The window manager frames and places the window in its own time; what counts is how the
  // window stays once it has.
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(win->GetClientSize(), win->panel->GetBestSize())
      << "client " << win->GetClientSize().x << "x" << win->GetClientSize().y << ", panel needs "
      << win->panel->GetBestSize().x << "x" << win->panel->GetBestSize().y;
  EXPECT_NE(win->GetSize(), wxSize(350, 250));
  const wxRect screen = wxDisplay(wxDisplay::GetFromWindow(win)).GetClientArea();
  const wxRect frame = win->GetRect();
  const wxPoint centre(frame.x + frame.width / 2, frame.y + frame.height / 2);
  const wxPoint screen_centre(screen.x + screen.width / 2, screen.y + screen.height / 2);
  EXPECT_LE(std::abs(centre.x - screen_centre.x), 30);
  EXPECT_LE(std::abs(centre.y - screen_centre.y), 30);
}

TEST_F(window, tab_moves_between_the_gauge_and_the_close_button) {
  make_window();
  win->Raise();
  ASSERT_TRUE(pump([&] { return wxWindow::FindFocus() == win->progress; }));
  wxButton* close = nullptr;
  for (wxWindow* child : win->panel->GetChildren())
    if (auto* b = dynamic_cast<wxButton*>(child)) close = b;
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->GetLabel(), "Close.");
  wxUIActionSimulator keys;
  keys.Char(WXK_TAB);
  EXPECT_TRUE(pump([&] { return wxWindow::FindFocus() == close; })) << "Tab from the gauge should reach Close.";
  keys.Char(WXK_TAB);
  EXPECT_TRUE(pump([&] { return wxWindow::FindFocus() == win->progress; })) << "Tab from Close. should reach the gauge";
}

TEST_F(window, close_sets_stop_and_destroys_the_window_while_a_step_runs_on) {
  make_window();
  wxButton* close = nullptr;
  for (wxWindow* child : win->panel->GetChildren())
    if (auto* b = dynamic_cast<wxButton*>(child)) close = b;
  ASSERT_NE(close, nullptr);
  wxCommandEvent click(wxEVT_BUTTON, close->GetId());
  click.SetEventObject(close);
  close->ProcessWindowEvent(click);
  EXPECT_EQ(st->stop.load(), 1);
  EXPECT_TRUE(gone());
}

// The close box and Alt+F4 reach the window as a close request; the run stops as with Close.,
// also on the exclusion panel.
TEST_F(window, the_close_box_stops_the_run_like_close_at_every_stage) {
  for (const bool on_exclusion_panel : {false, true}) {
    SCOPED_TRACE(on_exclusion_panel ? "exclusion panel" : "information panel");
    st = std::make_shared<run_state>();
    make_window();
    if (on_exclusion_panel) {
      win->timer.Stop();
      win->exclude_files();
    }
    win->Close();
    EXPECT_TRUE(gone());
    EXPECT_EQ(st->stop.load(), 1);
  }
}

// A step still running when the window goes writes only the shared state, which outlives the window.
TEST_F(window, a_step_that_outlives_the_window_writes_valid_memory) {
  std::atomic<bool> release{false};
  worker_steps work = doubles();
  work.find_folder = [&](run_state& s) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.folder = "somewhere";
    s.files.push_back({"a", 1.0, "create"});
    s.prg.finish();
  };
  std::weak_ptr<run_state> watch = st;
  win = new Mywin(nullptr, window_title, std::exchange(st, nullptr), work);
  win->Destroy();
  ASSERT_TRUE(gone());
  EXPECT_FALSE(watch.expired()) << "the running step keeps the state alive";
  release = true;
  wait_for_workers();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace packsync::testing
