#include "updater/window/entry.h"

#include <stdexcept>

#include <spdlog/spdlog.h>
#include <wx/app.h>
#include <wx/init.h>

#include "traced/traced.h"
#ifdef PACKSYNC_CRASH_TEST
#include "updater/window/crash_test.h"
#endif
#include "updater/window/gauge.h"
#include "updater/window/window.h"
#include "updater/steps/worker.h"

namespace packsync {

namespace {

class updater_app : public wxApp {
 public:
  bool OnInit() override { return true; }
  // A failure inside one event handler ends that handler only; the window goes on.
  bool OnExceptionInMainLoop() override { return true; }
  void OnUnhandledException() override {}
};

// A toolkit assertion is a fault of ours, not something to show the player: it goes to the log.
void log_assertion(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  spdlog::error("wx assertion {} failed in {} ({}:{}): {}", cond.utf8_string(), func.utf8_string(), file.utf8_string(),
                line, msg.utf8_string());
}

// Ends the toolkit however main() is left; worker threads are waited for first, so none of them
// outlives the process's orderly end.
struct toolkit_session {
  // Kept out of line so that the report's first frame names this start of the toolkit in
  // optimised builds as well.
#if defined(__GNUC__)
  [[gnu::noinline]]
#endif
  toolkit_session() {
    wxApp::SetInstance(new updater_app);
    static char name[] = "packsync";
    static char* argv[] = {name, nullptr};
    int argc = 1;
    if (!wxEntryStart(argc, argv)) {
      wait_for_workers();
      throw traced(std::runtime_error("The window system could not be started."));
    }
    started = true;
    wxSetAssertHandler(log_assertion);
  }
  ~toolkit_session() {
    wait_for_workers();
    if (started) wxEntryCleanup();
  }
  bool started = false;
};

}  // namespace

int main() {
  toolkit_session session;
  if (!wxTheApp->CallOnInit()) throw traced(std::runtime_error("The application could not be started."));
#ifdef PACKSYNC_CRASH_TEST
  fail_if_asked();
#endif
  name_boxes_by_caption();
  new Mywin(nullptr, window_title);
  wxTheApp->OnRun();
  return 0;
}

}  // namespace packsync
