#pragma once
// Helpers for tests that run a real wx application.
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <wx/modalhook.h>

namespace packsync::testing {

// One message box as the player would have seen it.
struct box {
  std::string message;
  std::string caption;
  long style = 0;
};

// Answers message boxes without showing them, in order, from a script; records every box.
// A box beyond the script fails the test and is cancelled, so a test never hangs on a real one.
class box_script : public wxModalDialogHook {
 public:
  struct answer {
    int id = wxID_OK;                         // what the player presses
    std::function<void(const box&)> while_open;  // runs while the box is "open"
  };

  box_script();
  ~box_script() override;

  void then(int id, std::function<void(const box&)> while_open = {}) { script_.push_back({id, std::move(while_open)}); }
  const std::vector<box>& seen() const { return seen_; }
  bool done() const { return script_.empty(); }

 protected:
  int Enter(wxDialog* dialog) override;
  void Exit(wxDialog*) override {}

 private:
  std::deque<answer> script_;
  std::vector<box> seen_;
};

// Runs the event loop (timers, idle time, pending deletions) until `until` holds or the time is up.
// Returns whether it held.
bool pump(const std::function<bool()>& until, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the event loop for a while.
void pump_for(std::chrono::milliseconds span);

}  // namespace packsync::testing
