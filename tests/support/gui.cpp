/*
 * Answers modal wx dialogs from a prepared script and runs the event loop by hand until a
 * condition holds. The hook is registered for the lifetime of a box_script, and Enter() records
 * each dialog before it looks for an answer.
 */
#include "tests/support/gui.h"

#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>

namespace packsync::testing {

box_script::box_script() { Register(); }
box_script::~box_script() { Unregister(); }

int box_script::Enter(wxDialog* dialog) {
  box b;
  if (auto* message = dynamic_cast<wxMessageDialogBase*>(dialog)) {
    b.message = message->GetMessage().utf8_string();
    b.style = message->GetMessageDialogStyle();
  }
  b.caption = dialog->GetTitle().utf8_string();
  seen_.push_back(b);
  if (script_.empty()) {
    ADD_FAILURE() << "unexpected box \"" << b.caption << "\": " << b.message;
    return wxID_CANCEL;
  }
  answer a = std::move(script_.front());
  // Taken off before the callback runs, so a box opened from within it gets the next answer.
  script_.pop_front();
  if (a.while_open) a.while_open(b);
  return a.id;
}

bool pump(const std::function<bool()>& until, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!until()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->Yield(true);
    wxTheApp->ProcessIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  // The extra second keeps pump()'s own limit from coming before the span is over.
  pump([&] { return std::chrono::steady_clock::now() > end; }, span + std::chrono::seconds(1));
}

}  // namespace packsync::testing
