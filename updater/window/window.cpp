#include "updater/window/window.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <stdexcept>

#include "traced/traced.h"
#include "updater/window/gauge.h"
#include "updater/window/shell_open.h"
#include "updater/steps/worker.h"

namespace packsync {

namespace {

// A read-only line that takes the focus when the program gives it, and that Tab passes by: the
// gauge and Close. stay the two stops of the panel.
class status_line : public wxTextCtrl {
 public:
  status_line(wxWindow* parent, const wxString& text)
      : wxTextCtrl(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, wxTE_READONLY | wxBORDER_NONE) {}
  bool AcceptsFocusFromKeyboard() const override { return false; }
};

}  // namespace

Mywin::Mywin(wxWindow* parent, const wxString& title, std::shared_ptr<run_state> state, worker_steps work,
             std::function<bool(const std::string&)> open_document)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(350, 250)),
      st(std::move(state)),
      prg(st->prg),
      work_(std::move(work)),
      open_document_(open_document ? std::move(open_document) : shell_open) {
  SetName(title);
  // The close box and Alt+F4 mean what Close. means: the run stops.
  Bind(wxEVT_CLOSE_WINDOW, &Mywin::closed, this);
  Bind(wxEVT_ACTIVATE, &Mywin::on_activate, this);
  main();
}

void Mywin::main() {
  // wxMSW moves the focus with Tab only inside panels that ask for it (GTK always does).
  panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxWANTS_CHARS | wxTAB_TRAVERSAL);
  auto* vbox = new wxBoxSizer(wxVERTICAL);
  auto* hbox1 = new wxBoxSizer(wxHORIZONTAL);
  auto* label = new wxStaticText(panel, wxID_ANY, "Information screen.");
  hbox1->Add(label, 1, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
  progress = make_focusable_gauge(panel, 100, "Process Progress");
  progress->SetFocus();
  hbox1->Add(progress, 1, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
  auto* close = new wxButton(panel, wxID_ANY, "Close.");
  close->Bind(wxEVT_BUTTON, &Mywin::endit, this);
  hbox1->Add(close, 1, wxEXPAND | wxALIGN_LEFT | wxALL, 5);
  vbox->Add(hbox1, 0, 0, 0);
  status = new status_line(panel, stage_words(0));
  status->SetBackgroundColour(panel->GetBackgroundColour());
  vbox->Add(status, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 5);
  panel->SetSizer(vbox);
  showpanel(panel);
  prg.set(0);
  stage = 0;
  timer.SetOwner(this);
  Bind(wxEVT_TIMER, &Mywin::check, this, timer.GetId());
  timer.Start(300);
  find_folder();
  check_release();
}

const char* Mywin::stage_words(int stage) {
  switch (stage) {
    case 0:
      return "Looking for your VIPMud folder";
    case 1:
      return "Downloading the pack list";
    case 2:
      return "Comparing with your copies";
    case 3:
      return "Changes chosen";
    case 4:
      return "Updating your sound pack";
    default:
      return "Finishing";
  }
}

// After a box the player hears what is going on, once: the line's name is the stage's words. The
// gauge, which every stage starts again at 0, is not read out again.
void Mywin::show_stage(const char* words) {
  status->ChangeValue(words);
  status->SetFocus();
  // Windows gives the window back its activation, and the focus back to where it was before the box
  // (the gauge), only once the box has gone, which under wine comes after the box's call has
  // returned: the line takes the focus again when that activation arrives (on_activate). A box
  // that has come up since keeps the focus.
  stage_focus_pending_ = true;
  CallAfter([this] {
    if (!IsActive()) return;
    if (status->IsShownOnScreen() && wxWindow::FindFocus() != status) status->SetFocus();
    stage_focus_pending_ = false;
  });
}

void Mywin::on_activate(wxActivateEvent& event) {
  // wx puts the focus back on the control that had it once this event has been handled.
  event.Skip();
  if (!event.GetActive() || !stage_focus_pending_) return;
  CallAfter([this] {
    if (!stage_focus_pending_ || !IsActive()) return;
    stage_focus_pending_ = false;
    if (status->IsShownOnScreen() && wxWindow::FindFocus() != status) status->SetFocus();
  });
}

void Mywin::endit(wxCommandEvent&) {
  close_run(*st);
  timer.Stop();
  // The last window is only taken down once the running step has stopped; the player should not
  // see it linger meanwhile.
  Hide();
  Destroy();
}

void Mywin::closed(wxCloseEvent&) {
  wxCommandEvent unused;
  endit(unused);
}

void Mywin::showpanel(wxPanel* shown) {
  // The frame is sized around the shown panel alone: without a sizer of its own, a frame sizes
  // its one visible child to the frame instead.
  auto* around = new wxBoxSizer(wxVERTICAL);
  around->Add(shown, 1, wxEXPAND);
  SetSizer(around);
  shown->Show();
  shown->Fit();
  shown->Layout();
  shown->Update();
  const bool first_appearance = !IsShown();
  if (first_appearance) Bind(wxEVT_SIZE, &Mywin::on_size, this);
  Show();
  Fit();
  Update();
  Refresh();
  Center();
}

void Mywin::on_size(wxSizeEvent& event) {
  if (!GetSizer()) return event.Skip();
  const wxSize have = GetClientSize();
  const wxSize need = GetSizer()->GetMinSize();
  // On its first appearance the window is fitted before the window manager has added its frame,
  // which it then takes out of our size and places the window in a corner. Fit and centre once
  // more when that first resize arrives.
  if (!placed_ && have != need) {
    placed_ = true;
    CallAfter([this] {
      Fit();
      Center();
    });
  }
  // Until the window manager has given the window the size asked for (at the first appearance,
  // and for a moment after each change of panel), a layout would squash the panel's controls
  // below their minimum, and GTK prints warnings for each. Lay out only in a window big enough.
  if (have.x < need.x || have.y < need.y) return;
  event.Skip();
}

void Mywin::start(const std::function<void(run_state&)>& step) {
  // The thread holds its own reference to the shared state and nothing of the window.
  std::function<void()> body = [state = st, step] { step(*state); };
  try {
    if (work_.start)
      work_.start(std::move(body));
    else
      start_worker(std::move(body));
  } catch (...) {
    // The system's own failure says nothing of where it happened; the error report should.
    std::throw_with_nested(traced(std::runtime_error("A worker thread could not be started.")));
  }
}

void Mywin::find_folder() { start(work_.find_folder); }
void Mywin::get_files() { start(work_.get_files); }
void Mywin::load_local() { start(work_.load_local); }
void Mywin::update_pack() { start(work_.update_pack); }

}  // namespace packsync
