// The stage driver: one tick every 300 ms on the GUI thread. It reads the running step's progress
// once per tick, mirrors it in the gauge, and moves from stage to stage when a step has finished.
#include <algorithm>
#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include <wx/gauge.h>
#include <wx/msgdlg.h>

#ifdef PACKSYNC_CRASH_TEST
#include "updater/window/crash_test.h"
#endif
#include "updater/steps/deletions.h"
#include "updater/steps/logfile.h"
#include "updater/window/window.h"

namespace packsync {

namespace {

const char* const failure_caption = "Uh oh! something has gone wrong!";
const char* const stuck_text = "Something went wrong, and I can't go on. Please try again.";
const char* const end_caption = "And I'm all finished.";
const char* const up_to_date_text = "You already have a fully updated soundpack, so there's nothing for me to do! enjoy!";

void inform(const wxString& message, const wxString& caption) {
  wxMessageBox(message, caption, wxOK | wxICON_INFORMATION);
}

bool ask(const wxString& question) { return wxMessageBox(question, "Question.", wxYES_NO) == wxYES; }

// Only meaningful inside a catch block.
std::string describe_current() {
  try {
    throw;
  } catch (const std::exception& e) {
    std::string text = e.what();
    try {
      std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
      text += ": " + std::string(inner.what());
    } catch (...) {
    }
    return text;
  } catch (...) {
    return "a failure that is not a std::exception";
  }
}

}  // namespace

void Mywin::check(wxTimerEvent&) {
#ifdef PACKSYNC_CRASH_TEST
  crash_if_asked();
#endif
  // Set while the tick moves on to the next stage: a failure then leaves no step running that
  // could ever publish again, and the run would sit there for ever.
  bool advancing = false;
  try {
    tick(advancing);
  } catch (...) {
    spdlog::error("The stage driver failed at stage {}: {}", stage, describe_current());
    if (!advancing) return;
    timer.Stop();
    inform(stuck_text, failure_caption);
    Destroy();
  }
}

void Mywin::tick(bool& advancing) {
  if (release_tick()) return;
  const packsync::progress::reading now = prg.read();
  if (now.failed) {
    timer.Stop();
    inform(wxString::FromUTF8(now.text), failure_caption);
    Destroy();
    return;
  }
  int shown = now.value;
  if (now.value == packsync::progress::done) {
    advancing = true;
    ++stage;
    prg.set(0);
    shown = 0;
    switch (stage) {
      case 1:
        enter_stage("I will now check to see if there are any files that need updating.", &Mywin::offer_release);
        break;
      case 2:
        confirm_release();
        enter_stage("I'm now comparing this to your local copies.", &Mywin::load_local);
        break;
      case 3: {
        timer.Stop();
        if (st->files.empty()) {
          nothing_to_do();
          return;
        }
        // Asked before the list, so that a pack list that would empty the pack never reaches the
        // player as a list of deletions that Done. carries out.
        const deletion_share share = share_deleted(st->files, st->local_files);
        const bool keep = share.most() && ask(wxString::FromUTF8(mass_deletion_question(share)));
        exclude_files();
        if (keep) exclude_kind("delete");
        return;
      }
      case 4:
        remove_each_first(st->files, exclude);
        enter_stage("I'm now going to download the files and update your soundpack!", &Mywin::update_pack);
        break;
      default:
        finish();
        return;
    }
    advancing = false;
  }
  // wx asserts on a value outside the gauge's range; a pack list longer than announced can give one.
  progress->SetValue(std::clamp(shown, 0, progress->GetRange()));
  Refresh();
}

void Mywin::enter_stage(const char* message, void (Mywin::*step)()) {
  inform(message, wxString::Format("Stage %d", stage));
  show_stage(stage_words(stage));
  // Only once the player has read the box does the step start.
  (this->*step)();
}

// Nothing to review and nothing to do: one box instead of an empty list, the update box and an
// empty log.
void Mywin::nothing_to_do() {
  inform(up_to_date_text, end_caption);
  Destroy();
}

void Mywin::finish() {
  inform(wxString::FromUTF8(end_message(st->log)), end_caption);
  timer.Stop();
  // An empty log has nothing to tell.
  if (!st->log.empty() && ask("Would you like me to write the log file?")) {
    try {
      write_log(log_path(), st->log);
      if (ask("Would you like to open the log file?") && !open_document_(log_document()))
        throw std::runtime_error("the log file could not be opened");
    } catch (...) {
      inform("I couldn't write the log!", failure_caption);
    }
  }
  Destroy();
}

}  // namespace packsync
