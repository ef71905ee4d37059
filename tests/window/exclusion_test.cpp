// The exclusion panel: rows, marks, the bulk buttons, and the hand-back to the driver.
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/textctrl.h>

#include "tests/support/frame_fixture.h"

namespace packsync::testing {
namespace {

const char* const header = "To exclude files, press enter on them. Press tab and hit done when you're happy.";

class exclusion : public frame_fixture {
 protected:
  const entry dir{"sounds/Zarnith/ships", std::string("directory"), "directory"};
  const entry fresh{"Zarnith/caf\xC3\xA9.wav", 1700000000.0, "create"};
  const entry newer{"sounds/Zarnith/a b.wav", 1700000001.0, "update"};
  const entry stale{"sounds\\Zarnith\\old.wav", 1600000000.0, "delete"};
  const entry newer2{"Zarnith/z.wav", 1700000002.0, "update"};
  const entry stale2{"Zarnith\\gone", std::string("directory"), "delete"};

  void open(change_list files) {
    st->files = std::move(files);
    make_window();
    win->timer.Stop();
    win->stage = 3;
    win->exclude_files();
  }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (int i = 0; i < win->bmenu->GetItemCount(); ++i) out.push_back(win->bmenu->GetItemText(i).utf8_string());
    return out;
  }
  void enter_on(long row) {
    win->bmenu->Focus(row);
    wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, win->bmenu->GetId());
    win->toggle(event);
  }
  bool shown_on_screen() {
    const bool shown = pump([&] { return win->panel2->IsShownOnScreen(); });
    pump_for(std::chrono::milliseconds(300));  // the window manager's resize
    return shown;
  }
  void expect_every_row_fits(const char* when) {
    SCOPED_TRACE(when);
    const int column = win->bmenu->GetColumnWidth(0);
    // the list draws each text a few pixels in from both edges of its column
    for (int i = 0; i < win->bmenu->GetItemCount(); ++i)
      EXPECT_LE(win->bmenu->GetTextExtent(win->bmenu->GetItemText(i)).x + 8, column) << rows()[i];
    EXPECT_GE(column, win->bmenu->GetClientSize().x) << "the column ends before the list does";
  }
  void press(void (Mywin::*handler)(wxCommandEvent&)) {
    wxCommandEvent event(wxEVT_BUTTON);
    (win.get()->*handler)(event);
  }
};

TEST_F(exclusion, shows_one_row_per_change_in_order_with_the_list_focused) {
  open({dir, fresh, newer, stale});
  EXPECT_EQ(rows(), (std::vector<std::string>{"directory: sounds/Zarnith/ships", "create: Zarnith/caf\xC3\xA9.wav",
                                              "update: sounds/Zarnith/a b.wav", "delete: sounds\\Zarnith\\old.wav"}));
  wxListItem column;
  column.SetMask(wxLIST_MASK_TEXT);
  ASSERT_TRUE(win->bmenu->GetColumn(0, column));
  EXPECT_EQ(column.GetText(), header);
  EXPECT_EQ(win->bmenu->GetColumnCount(), 1);
  EXPECT_EQ(win->bmenu->GetName(), header);
  EXPECT_EQ(win->bmenu->GetFocusedItem(), 0);
  EXPECT_TRUE(win->bmenu->IsSelected(0));
  EXPECT_FALSE(win->panel->IsShown());
  EXPECT_TRUE(pump([&] { return wxWindow::FindFocus() == win->bmenu; }));

  // Tab order is creation order: the list, then the three buttons.
  std::vector<std::string> order;
  for (wxWindow* child : win->panel2->GetChildren())
    order.push_back(child == win->bmenu ? "list" : child->GetLabel().utf8_string());
  EXPECT_EQ(order, (std::vector<std::string>{"list", "Exclude all deletions.", "Exclude all updates.", "Done."}));
}

TEST_F(exclusion, enter_marks_a_row_and_enter_again_takes_it_back) {
  open({dir, fresh, newer, stale});
  enter_on(1);
  EXPECT_EQ(rows()[1], "Excluded, create: Zarnith/caf\xC3\xA9.wav");
  EXPECT_EQ(win->exclude, (change_list{fresh}));
  enter_on(1);
  EXPECT_EQ(rows()[1], "create: Zarnith/caf\xC3\xA9.wav");
  EXPECT_TRUE(win->exclude.empty());
}

TEST_F(exclusion, bulk_buttons_only_add_and_keep_the_order_of_marking) {
  open({dir, stale, newer, fresh, newer2, stale2});
  enter_on(5);  // a deletion marked by hand first
  press(&Mywin::exclude_delete);
  press(&Mywin::exclude_update);
  press(&Mywin::exclude_update);  // the second press changes nothing
  EXPECT_EQ(rows(), (std::vector<std::string>{"directory: sounds/Zarnith/ships", "Excluded, delete: sounds\\Zarnith\\old.wav",
                                              "Excluded, update: sounds/Zarnith/a b.wav", "create: Zarnith/caf\xC3\xA9.wav",
                                              "Excluded, update: Zarnith/z.wav", "Excluded, delete: Zarnith\\gone"}));
  EXPECT_EQ(win->exclude, (change_list{stale2, stale, newer, newer2}));
  enter_on(2);  // a row a button marked can still be taken back
  EXPECT_EQ(rows()[2], "update: sounds/Zarnith/a b.wav");
  EXPECT_EQ(win->exclude, (change_list{stale2, stale, newer2}));
}

TEST_F(exclusion, rows_are_shown_whole_however_long_they_grow) {
  // What a sighted helper reads: no row is cut short by its column, and several rows show at once.
  change_list files;
  for (int i = 0; i < 20; ++i) files.push_back({"Zarnith/s" + std::to_string(i) + ".wav", 1700000000.0, "update"});
  files.push_back({"sounds/Zarnith/ambience/deep/caves/under the old harbour/slow drip, left side.wav", 1700000000.0,
                   "update"});
  open(files);
  ASSERT_TRUE(shown_on_screen());
  expect_every_row_fits("as shown");
  EXPECT_GE(win->bmenu->GetCountPerPage(), 8);
  // and the list is wide enough to show it without scrolling, header and mark included
  const int visible = win->bmenu->GetClientSize().x;
  EXPECT_LE(win->bmenu->GetTextExtent(header).x + 8, visible);
  enter_on(20);
  expect_every_row_fits("after Enter on the longest row");
  EXPECT_LE(win->bmenu->GetTextExtent(win->bmenu->GetItemText(20)).x + 8, visible) << rows()[20];
  EXPECT_LE(win->GetSize().x, wxGetDisplaySize().x) << "the window is wider than the screen";
  press(&Mywin::exclude_update);
  expect_every_row_fits("after \"Exclude all updates.\"");
}


TEST_F(exclusion, shows_whole_rows_and_a_scroll_bar_for_the_rows_it_hides) {
  // What a sighted helper sees: no row cut through the middle, and a scroll bar drawn (not one
  // that GTK overlays, hidden until the mouse comes near) whenever rows lie below or beyond.
  const std::string long_path =
      "sounds/Zarnith/" + std::string(400, 'x') + "/a path longer than any screen is wide.wav";
  struct shape {
    int rows;
    bool long_row;
    bool scrolls_down, scrolls_sideways;
  };
  for (const shape& c : {shape{12, false, true, false}, shape{3, false, false, false}, shape{12, true, true, true},
                         shape{3, true, false, true}}) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.long_row ? " rows, one longer than the screen" : " short rows"));
    change_list files;
    for (int i = 0; i < c.rows; ++i) files.push_back({"Zarnith/s" + std::to_string(i) + ".wav", 1700000000.0, "update"});
    if (c.long_row) files.back().path = long_path;
    open(files);
    ASSERT_TRUE(shown_on_screen());
    wxRect row;
    ASSERT_TRUE(win->bmenu->GetItemRect(0, row));
#ifdef __WXMSW__
    // the rows' own window lies below the header
    wxWindow* rows_area = nullptr;
    for (wxWindow* part : win->bmenu->GetChildren())
      if (!rows_area || part->GetPosition().y > rows_area->GetPosition().y) rows_area = part;
    ASSERT_NE(rows_area, nullptr);
    const int rows_height = rows_area->GetSize().y;
#else
    // GTK's tree view draws its rows below its header, a row's height apart (the space between
    // rows included)
    const int rows_height = win->bmenu->GetClientSize().y - win->bmenu->header_height();
    wxRect next;
    ASSERT_TRUE(win->bmenu->GetItemRect(1, next));
    row.height = next.y - row.y;
#endif
    const int shown = std::min(c.rows, win->bmenu->GetCountPerPage());
    EXPECT_EQ(shown, std::min(c.rows, 8));
    if (c.rows > 8) EXPECT_EQ(rows_height, win->bmenu->GetCountPerPage() * row.height) << "a row cut in two";
    else EXPECT_GE(rows_height, c.rows * row.height);
#ifdef __WXMSW__
    // A drawn scroll bar takes its room from the list's inside.
    const wxSize outside = win->bmenu->GetSize(), inside = win->bmenu->GetClientSize();
    const int bar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, win->bmenu) / 2;
    EXPECT_EQ(outside.x - inside.x > bar, c.scrolls_down) << outside.x << " wide outside, " << inside.x << " inside";
    EXPECT_EQ(outside.y - inside.y > bar, c.scrolls_sideways) << outside.y << " high outside, " << inside.y << " inside";
#else
    // GTK's tree view scrolls inside a scrolled window, which draws a bar only when there is
    // something to scroll to
    EXPECT_EQ(win->bmenu->scroll_bar_drawn(wxVERTICAL), c.scrolls_down);
    EXPECT_EQ(win->bmenu->scroll_bar_drawn(wxHORIZONTAL), c.scrolls_sideways);
#endif
    EXPECT_LE(win->GetSize().x, wxGetDisplaySize().x) << "the window is wider than the screen";
    win->Destroy();
    ASSERT_TRUE(pump([&] { return !win; }));
  }
}

TEST_F(exclusion, a_column_of_short_rows_spans_the_whole_list) {
  open({fresh});
  ASSERT_TRUE(shown_on_screen());
  expect_every_row_fits("one short row");
}

// A folder's row stands for what is below it: excluding it excludes them, and the row texts say
// so; Enter again brings them back. Taking back a file below an excluded folder to create brings
// the folder back with it, so that nothing fails for want of its folder.
TEST_F(exclusion, a_folder_row_takes_the_rows_below_it_along) {
  const entry ships{"sounds/Zarnith/ships", std::string("directory"), "directory"};
  const entry horn{"sounds/Zarnith/ships/horn.wav", 1.0, "create"};
  const entry deck{"sounds/Zarnith/ships/deck", std::string("directory"), "directory"};
  const entry bell{"sounds/Zarnith/ships/deck/bell.wav", 1.0, "create"};
  const entry beside{"sounds/Zarnith/ships two.wav", 1.0, "create"};  // beside the folder, not in it
  const entry old{"Zarnith\\gone\\old.wav", 1.0, "delete"};
  const entry gone{"Zarnith\\gone", std::string("directory"), "delete"};
  open({ships, horn, deck, bell, beside, old, gone});
  const std::vector<std::string> base = rows();

  enter_on(0);
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "Excluded, directory: sounds/Zarnith/ships", "Excluded, create: sounds/Zarnith/ships/horn.wav",
                        "Excluded, directory: sounds/Zarnith/ships/deck",
                        "Excluded, create: sounds/Zarnith/ships/deck/bell.wav", base[4], base[5], base[6]}));
  EXPECT_EQ(win->exclude, (change_list{ships, horn, deck, bell}));
  expect_every_row_fits("a folder and its rows marked");
  enter_on(0);
  EXPECT_EQ(rows(), base);
  EXPECT_TRUE(win->exclude.empty());

  enter_on(0);
  enter_on(3);  // the bell again: its folders come back with it, the horn stays out
  EXPECT_EQ(rows(), (std::vector<std::string>{base[0], "Excluded, create: sounds/Zarnith/ships/horn.wav", base[2],
                                              base[3], base[4], base[5], base[6]}));
  EXPECT_EQ(win->exclude, (change_list{horn}));

  enter_on(6);  // a folder's deletion keeps what is in it as well
  EXPECT_EQ(rows()[5], "Excluded, delete: Zarnith\\gone\\old.wav");
  EXPECT_EQ(win->exclude, (change_list{horn, gone, old}));
  enter_on(5);  // the file's deletion alone back: the folder then stays, which fails nothing
  EXPECT_EQ(win->exclude, (change_list{horn, gone}));
}

TEST_F(exclusion, an_empty_list_has_no_rows_and_nothing_to_mark) {
  open({});
  EXPECT_EQ(win->bmenu->GetItemCount(), 0);
  EXPECT_EQ(win->bmenu->GetFocusedItem(), -1);
  wxListEvent event(wxEVT_LIST_ITEM_ACTIVATED, win->bmenu->GetId());
  win->toggle(event);
  press(&Mywin::exclude_delete);
  press(&Mywin::exclude_update);
  EXPECT_TRUE(win->exclude.empty());
}

TEST_F(exclusion, done_brings_back_the_information_panel_and_the_driver_drops_the_excluded) {
  open({dir, fresh, newer, stale});
  enter_on(1);
  press(&Mywin::exclude_delete);
  press(&Mywin::backto);
  EXPECT_TRUE(win->panel->IsShown());
  EXPECT_FALSE(win->panel2->IsShown());
  EXPECT_EQ(win->stage, 3);
  EXPECT_EQ(st->prg.read().value, progress::done);
  EXPECT_TRUE(win->timer.IsRunning());
  EXPECT_EQ(win->timer.GetInterval(), 300);
  // on the line that names the stage, not on the gauge, which a screen reader would read at 0
  EXPECT_TRUE(pump([&] { return wxWindow::FindFocus() == win->status; }));

  box_script boxes;
  boxes.then(wxID_OK, [&](const box&) { EXPECT_EQ(st->files, (change_list{dir, newer})); });
  EXPECT_TRUE(pump([&] { return win->stage == 4; }));
  EXPECT_TRUE(pump([&] { return started[3] == 1; }));
  EXPECT_EQ(boxes.seen().at(0).caption, "Stage 4");
}

}  // namespace
}  // namespace packsync::testing
