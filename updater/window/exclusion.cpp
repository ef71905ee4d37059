// The exclusion panel: one row per pending change; the player holds changes back before the
// update pass. It only records what was excluded; the stage driver removes those entries.
#include <algorithm>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/gdicmn.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#ifdef __WXMSW__
#include "updater/window/annotation.h"
#endif
#include "updater/window/gauge.h"
#include "updater/steps/pack_path.h"
#include "updater/steps/text.h"
#include "updater/window/window.h"

namespace packsync {

namespace {

const char* const list_header = "To exclude files, press enter on them. Press tab and hit done when you're happy.";
#ifndef __WXMSW__
const char* const list_name = "Changes";
#endif
const char* const excluded_prefix = "Excluded, ";

wxString utf8(const std::string& bytes) { return wxString::FromUTF8(bytes.data(), bytes.size()); }

// A control character in a name would make one row read as two.
std::string base_text(const entry& e) { return make(e.kind, ": ", shown_name(e.path)); }

// How many whole rows the list shows at least, so that a sighted helper can read it.
constexpr int rows_shown = 8;

// The list's one column is as wide as its longest row, or as the list if that is wider: wx's
// default width cuts every row after a dozen letters.
void fit_column(review_list* list) {
  list->SetColumnWidth(0, wxLIST_AUTOSIZE);
  const int visible = list->GetClientSize().x;
  if (list->GetColumnWidth(0) < visible) list->SetColumnWidth(0, visible);
}

// Room for the header and rows_shown whole rows, and for the horizontal scroll bar when the rows
// are wider than the list: a row cut through the middle reads as the last one, with nothing below.
int list_height(review_list* list, bool scrolls_sideways) {
#ifdef __WXMSW__
  wxRect row;
  const int row_height = list->GetItemCount() > 0 && list->GetItemRect(0, row) ? row.height : list->GetCharHeight() + 4;
  const int header_height = wxRendererNative::Get().GetHeaderButtonHeight(list);
  const int frame = 2 * list->GetWindowBorderSize().y;
#else
  const int row_height = list->row_height(), header_height = list->header_height(), frame = list->frame_height();
#endif
  return header_height + rows_shown * row_height +
         (scrolls_sideways ? wxSystemSettings::GetMetric(wxSYS_HSCROLL_Y, list) : 0) + frame;
}

// Wide enough to show the header and the longest row whole, also once it is marked, and the
// vertical scroll bar beside them.
int list_wanted_width(review_list* list) {
  constexpr int slack = 10;
  int widest = text_width(list, list_header);
  const int marked = text_width(list, excluded_prefix);
  for (long i = 0; i < list->GetItemCount(); ++i) widest = std::max(widest, text_width(list, list->GetItemText(i)) + marked);
  return widest + slack + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list) + 2 * list->GetWindowBorderSize().x;
}

// After a row's text has changed: only a row that no longer fits has the whole list measured again.
void fit_row(review_list* list, long row) {
  // the slack that wx's own fitting leaves after the longest text
  constexpr int slack = 10;
  if (text_width(list, list->GetItemText(row)) + slack > list->GetColumnWidth(0)) fit_column(list);
}

}  // namespace

void Mywin::exclude_files() {
  // wxMSW moves the focus with Tab only inside panels that ask for it (GTK always does).
  auto* shown = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS | wxTAB_TRAVERSAL);
  panel->Hide();
  panel2 = shown;
  auto* vbox = new wxBoxSizer(wxVERTICAL);
  auto* hbox1 = new wxBoxSizer(wxHORIZONTAL);
  bmenu = new review_list(shown, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
  bmenu->InsertColumn(0, list_header);
  bmenu->SetName(list_header);
#ifdef __WXMSW__
  // The native list view answers screen readers itself, rows included; an accessible object of
  // wx's own would answer for it with no rows at all. Windows' own object for a list view takes
  // its name from a label before it, not from its window text: the name is annotated, and the
  // window text stays for where annotations are not applied.
  bmenu->SetLabel(list_header);
  annotate_name(bmenu, list_header);
#else
  // A short name, heard each time the focus comes back to the list; the instructions once, as
  // its description.
  bmenu->name_for_screen_readers(list_name, list_header);
#endif
  exclude.clear();
  const auto& files = st->files;
  review_ = std::make_unique<review_rows>(files, st->settings.fold_case);
  marked_.assign(files.size(), false);
  for (size_t x = 0; x < files.size(); ++x) bmenu->InsertItem(static_cast<long>(x), utf8(base_text(files[x])));
  if (!files.empty()) {
    bmenu->Focus(0);
    bmenu->Select(0);
  }
  bmenu->Bind(wxEVT_LIST_ITEM_ACTIVATED, &Mywin::toggle, this);
  // The window manager may still change the window's size once it is shown: the column keeps
  // spanning the list.
  bmenu->Bind(wxEVT_SIZE, [list = bmenu](wxSizeEvent& event) {
    event.Skip();
    if (list->GetColumnWidth(0) < list->GetClientSize().x) list->SetColumnWidth(0, list->GetClientSize().x);
  });
  hbox1->Add(bmenu, 1, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
  // What the screen leaves for the list beside the buttons and the window's frame.
  int room = wxGetDisplaySize().x * 9 / 10 - 10;
  struct button_spec {
    const char* label;
    void (Mywin::*handler)(wxCommandEvent&);
  };
  for (const button_spec& b : {button_spec{"Exclude all deletions.", &Mywin::exclude_delete},
                               button_spec{"Exclude all updates.", &Mywin::exclude_update},
                               button_spec{"Done.", &Mywin::backto}}) {
    auto* button = new wxButton(shown, wxID_ANY, b.label);
    button->Bind(wxEVT_BUTTON, b.handler, this);
    hbox1->Add(button, 0, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
    room -= button->GetBestSize().x + 10;
  }
  // An equal share of the row would cut every path after a few letters, so the list gets the width
  // its rows need and the buttons keep their own, within `room`: beyond that the horizontal scroll
  // bar takes over.
  const int wanted = list_wanted_width(bmenu);
  bmenu->SetMinSize(wxSize(std::max(1, std::min(wanted, room)), list_height(bmenu, wanted > room)));
  // The scroll bars tell a sighted helper that rows lie below (or beyond the right edge).
  keep_scroll_bars_drawn(bmenu);
  vbox->Add(hbox1, 0, 0, 0);
  shown->SetSizer(vbox);
  showpanel(shown);
  // once laid out, so that the list's own width is known
  fit_column(bmenu);
  // GTK's tree view scrolls to its focused row before it has laid out its header, and would show
  // the first row hidden behind it.
  if (!files.empty()) bmenu->EnsureVisible(0);
  // the list, not the stage's line, once the window is active again
  stage_focus_pending_ = false;
  bmenu->SetFocus();
}

void Mywin::toggle(wxListEvent&) {
  const long i = bmenu->GetFocusedItem();
  if (i < 0 || static_cast<size_t>(i) >= st->files.size()) return;
  const size_t row = static_cast<size_t>(i);
  const bool excluding = !marked_[row];
  const std::vector<size_t> rows = review_->flip(row, marked_);
  for (size_t x : rows) mark_row(x, excluding);
  if (rows.size() > 1)
    fit_column(bmenu);
  else
    fit_row(bmenu, i);
  Refresh();
}

// One row to its excluded text and into `exclude`, or back to its base text and out of it.
void Mywin::mark_row(size_t row, bool excluded) {
  const entry& f = st->files[row];
  const long item = static_cast<long>(row);
  if (excluded) {
    bmenu->SetItemText(item, utf8(make(excluded_prefix, base_text(f))));
    exclude.push_back(f);
  } else {
    if (auto it = std::find(exclude.begin(), exclude.end(), f); it != exclude.end()) exclude.erase(it);
    bmenu->SetItemText(item, utf8(base_text(f)));
  }
  marked_[row] = excluded;
}

void Mywin::exclude_kind(const std::string& kind) {
  const auto& files = st->files;
  bool changed = false;
  for (size_t x = 0; x < files.size(); ++x) {
    if (files[x].kind != kind || marked_[x]) continue;
    // a folder's deletion takes what is below it along, as Enter on it does
    for (size_t y : review_->excluding(x, marked_)) mark_row(y, true);
    changed = true;
  }
  if (changed) fit_column(bmenu);
  Refresh();
}

void Mywin::exclude_delete(wxCommandEvent&) { exclude_kind("delete"); }
void Mywin::exclude_update(wxCommandEvent&) { exclude_kind("update"); }

void Mywin::backto(wxCommandEvent&) {
  // We are inside a click on one of the panel's own buttons: take the panel away now and free it
  // once the click has been handled.
  panel2->Hide();
  wxTheApp->ScheduleForDestruction(panel2);
  showpanel(panel);
  // The status line rather than the gauge: the gauge would be read out at 0 once more.
  show_stage(stage_words(3));
  prg.finish();
  stage = 3;
  timer.Start(300);
}

}  // namespace packsync
