// The program's own update as the player meets it: after the first stage box, the offer of a newer
// version (Yes the default), the download with the gauge moving, and either the box that hands
// over to the new version or a failure box after which the pack update goes on as usual.
#include <algorithm>

#include <wx/gauge.h>
#include <wx/msgdlg.h>

#include "updater/selfupdate/self_update.h"
#include "updater/window/window.h"

namespace packsync {

namespace {

const char* const failure_caption = "Uh oh! something has gone wrong!";

void inform(const std::string& message, const char* caption) {
  wxMessageBox(wxString::FromUTF8(message), caption, wxOK | wxICON_INFORMATION);
}

}  // namespace

void Mywin::check_release() {
  if (!work_.check_release) return;
  self_ = std::make_shared<self_update_state>();
  // Beside folder discovery, so that the answer is in while the player reads the first box.
  start([self = self_, check = work_.check_release](run_state& s) { check(s, *self); });
}

void Mywin::offer_release() {
  if (!self_) return get_files();
  release_phase_ = release_phase::waiting;
  // At once when the check is over; otherwise on the ticks that follow.
  release_tick();
}

void Mywin::confirm_release() {
  // Shown its window and passed the pack list's stage: a version on trial has shown that it works.
  if (self_) confirm_running_version(*self_, st->settings.version);
}

// True while the program's own update has the ticks: the pack list has not started yet.
bool Mywin::release_tick() {
  if (release_phase_ == release_phase::none) return false;
  // A box of ours is open, and its modal loop runs the timer's ticks.
  if (release_phase_ == release_phase::busy) return true;
  const auto go_on = [this] {
    release_phase_ = release_phase::none;
    get_files();
  };
  try {
    if (release_phase_ == release_phase::waiting) {
      if (self_->checked.load(std::memory_order_acquire) == 0) return true;
      release_phase_ = release_phase::busy;
      if (rolled_back_at_start()) {
        inform(release_rolled_back_text, failure_caption);
      } else if (self_->verdict == release_verdict::refused) {
        inform(release_refused_text, failure_caption);
      } else if (self_->verdict == release_verdict::newer && work_.get_release &&
                 wxMessageBox(wxString::FromUTF8(release_question(self_->offer.version, st->settings.version)),
                              "Question.", wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION) == wxYES) {
        progress->SetValue(0);
        release_phase_ = release_phase::downloading;
        start([self = self_, get = work_.get_release](run_state& s) { get(s, *self); });
        return true;
      }
      go_on();
      return true;
    }
    const packsync::progress::reading now = self_->prg.read();
    if (now.failed) {
      release_phase_ = release_phase::busy;
      inform(now.text, failure_caption);
      go_on();
    } else if (now.value == packsync::progress::done) {
      release_phase_ = release_phase::busy;
      timer.Stop();
      inform(release_ready_text(self_->offer.version), "All set.");
      start_new_version(*self_);
      Destroy();
    } else {
      progress->SetValue(std::clamp(now.value, 0, progress->GetRange()));
      Refresh();
    }
  } catch (...) {
    // The program's own update is never worth the pack update.
    go_on();
  }
  return true;
}

}  // namespace packsync
