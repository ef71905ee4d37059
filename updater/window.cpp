#include "updater/window.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "updater/gauge.h"
#include "updater/worker.h"

namespace packsync {

namespace {

bool launch_default_application(const std::string& path) {
  return wxLaunchDefaultApplication(wxString::FromUTF8(path.data(), path.size()));
}

}  // namespace

Mywin::Mywin(wxWindow* parent, const wxString& title, std::shared_ptr<run_state> state, worker_steps work,
             std::function<bool(const std::string&)> open_document)
    : wxFrame(parent, wxID_ANY, title, wxDefaultPosition, wxSize(350, 250)),
      st(std::move(state)),
      prg(st->prg),
      work_(std::move(work)),
      open_document_(open_document ? std::move(open_document) : launch_default_application) {
  SetName(title);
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
  panel->SetSizer(vbox);
  showpanel(panel);
  prg.set(0);
  stage = 0;
  timer.SetOwner(this);
  Bind(wxEVT_TIMER, &Mywin::check, this, timer.GetId());
  timer.Start(300);
  find_folder();
}

void Mywin::endit(wxCommandEvent&) {
  st->stop.store(1);
  timer.Stop();
  Destroy();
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
  Show();
  Fit();
  Update();
  Refresh();
  Center();
  // On its first appearance the window is fitted before the window manager has added its frame,
  // which it then takes out of our size (squashing the panel) and places the window in a corner.
  // Fit and centre once more when that first resize arrives.
  if (first_appearance) Bind(wxEVT_SIZE, &Mywin::refit_once_placed, this);
}

void Mywin::refit_once_placed(wxSizeEvent& event) {
  event.Skip();
  if (GetSizer() && GetClientSize() != GetSizer()->GetMinSize()) {
    Unbind(wxEVT_SIZE, &Mywin::refit_once_placed, this);
    CallAfter([this] {
      Fit();
      Center();
    });
  }
}

void Mywin::start(const std::function<void(run_state&)>& step) {
  // The thread holds its own reference to the shared state and nothing of the window.
  start_worker([state = st, step] { step(*state); });
}

void Mywin::find_folder() { start(work_.find_folder); }
void Mywin::get_files() { start(work_.get_files); }
void Mywin::load_local() { start(work_.load_local); }
void Mywin::update_pack() { start(work_.update_pack); }

}  // namespace packsync
