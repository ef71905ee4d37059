#include "launcher/guard.h"

#include <exception>
#include <iostream>
#include <string>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include "launcher/crashes.h"
#include "reporter/record.h"
#include "updater/steps/worker.h"

namespace packsync {

namespace {

std::string message_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};  // nothing but its type, which the log records
  }
}

// The updater has normally taken its application object down by the time a failure gets here, and
// a message box needs one. Without a display there is nobody to ask, and so nothing is sent.
class gui_session {
 public:
  gui_session() {
    if (wxTheApp) {
      ready_ = true;
      return;
    }
    wxApp::SetInstance(new wxApp);
    static char name[] = "packsync";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    ready_ = owned_ = wxEntryStart(argc, argv);
  }
  ~gui_session() {
    if (owned_) wxEntryCleanup();
  }
  gui_session(const gui_session&) = delete;
  gui_session& operator=(const gui_session&) = delete;

  bool ready() const { return ready_; }

 private:
  bool ready_ = false;
  bool owned_ = false;
};

// Returns false when nobody could be asked: without a window system the failure reached nobody but
// standard output, and a script that started the program must learn of it from the exit status.
bool handle_failure(pylog& reporter, const std::exception_ptr& failure) {
  std::cout << message_of(failure) << std::endl;
  gui_session gui;
  // Logged before the question, so the record is kept whatever the answer.
  log_error("Error", failure);
  if (!gui.ready()) return false;
  if (wxMessageBox(wxString::FromUTF8(crash_prompt), wxString::FromUTF8(crash_caption), wxYES_NO) == wxYES)
    reporter.post();
  return true;
}

// A crash that no handler caught: the same record and question, asked without the toolkit, whose
// state the crash may have left broken.
void handle_crash(pylog& reporter, const std::exception_ptr& failure, const yes_no_question& ask) {
  std::cout << message_of(failure) << std::endl;
  log_error("Error", failure);
  if (ask(crash_prompt, crash_caption)) reporter.post();
}

}  // namespace

int run_guarded(pylog& reporter, const std::function<int()>& entry) {
  int status = 0;
  const bool timer_crashes_caught = catch_crashes([&reporter](const std::exception_ptr& failure, const yes_no_question& ask) {
    handle_crash(reporter, failure, ask);
  });
  // Nothing to ask the player about, but whoever reads the program's output learns why a crash in
  // a timer's callback would go unreported.
  if (!timer_crashes_caught) std::cerr << "packsync: the system keeps crashes in timer callbacks to itself" << std::endl;
  try {
    entry();
  } catch (...) {
    try {
      if (!handle_failure(reporter, std::current_exception())) status = no_window_system_status;
    } catch (...) {
      // Reporting the failure failed as well; the program still ends in order.
    }
  }
  wait_for_workers();
  return status;
}

}  // namespace packsync
