// The program's own update as the player meets it in the window, with stand-ins for its two steps:
// after the first stage box, the offer (Yes the default), the refusal or failure boxes after which
// the pack list goes on as usual, and the hand-over to the new version.
#include <atomic>
#include <memory>
#include <string>

#include <wx/msgdlg.h>

#include "tests/support/frame_fixture.h"
#include "updater/selfupdate/self_update.h"

namespace packsync::testing {
namespace {

const char* const failure_caption = "Uh oh! something has gone wrong!";
const char* const stage_one = "I will now check to see if there are any files that need updating.";

class offer : public frame_fixture {
 protected:
  // The check's verdict, and how the download ends (a failure text, or nothing: done).
  release_verdict verdict = release_verdict::newer;
  std::string download_fails;
  std::atomic<int> downloads{0};

  void open() {
    st->settings.version = "1.0";
    worker_steps steps = doubles();
    steps.check_release = [this](run_state&, self_update_state& self) {
      self.verdict = verdict;
      self.offer.version = "1.1";
      self.checked.store(1, std::memory_order_release);
    };
    steps.get_release = [this](run_state&, self_update_state& self) {
      ++downloads;
      self.prg.set(50);
      if (download_fails.empty())
        self.prg.finish();
      else
        self.prg.fail(download_fails);
    };
    win = new Mywin(nullptr, window_title, st, steps, [](const std::string&) { return true; });
    win->timer.Stop();
  }

  void tick() {
    wxTimerEvent event(win->timer);
    win->check(event);
  }

  // Discovery done; the first stage box answered; then ticks until the pack list starts or the
  // window is gone.
  void run_to_pack_list() {
    st->prg.finish();
    for (int i = 0; i < 100 && win && started[1] == 0; ++i) {
      tick();
      pump_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(offer, no_goes_on_with_the_pack_list_and_yes_hands_over_to_the_new_version) {
  for (int answer : {wxID_NO, wxID_YES}) {
    SCOPED_TRACE(answer == wxID_YES ? "Yes" : "No");
    open();
    box_script boxes;
    boxes.then(wxID_OK);
    boxes.then(answer, [&](const box&) {
      // the pack list waits for the answer, and a tick meanwhile changes nothing
      tick();
      EXPECT_EQ(started[1], 0);
    });
    if (answer == wxID_YES) boxes.then(wxID_OK);
    run_to_pack_list();
    ASSERT_GE(boxes.seen().size(), 2u);
    EXPECT_EQ(boxes.seen()[0].message, stage_one);
    EXPECT_EQ(boxes.seen()[1].message, release_question("1.1", "1.0"));
    EXPECT_EQ(boxes.seen()[1].caption, "Question.");
    EXPECT_EQ(boxes.seen()[1].style & (wxYES_NO | wxNO_DEFAULT), wxYES_NO);
    if (answer == wxID_NO) {
      EXPECT_EQ(boxes.seen().size(), 2u);
      EXPECT_TRUE(pump([&] { return started[1] == 1; }));
      EXPECT_EQ(downloads, 0);
      win->Destroy();
      ASSERT_TRUE(gone());
    } else {
      ASSERT_EQ(boxes.seen().size(), 3u);
      EXPECT_EQ(boxes.seen()[2].message, release_ready_text("1.1"));
      EXPECT_EQ(boxes.seen()[2].caption, "All set.");
      EXPECT_EQ(downloads, 1);
      // the window closes for the new version; no pack list in this one
      EXPECT_TRUE(gone());
      EXPECT_EQ(started[1], 0);
    }
    wait_for_workers();
    started[1] = 0;
    downloads = 0;
  }
}

TEST_F(offer, a_refusal_or_a_failed_download_says_so_once_and_the_pack_list_goes_on) {
  struct row {
    const char* what;
    release_verdict verdict;
    std::string fails;
    bool asked;
    std::string text;  // the failure box's, or none
  };
  const row rows[] = {
      {"nothing to say", release_verdict::none, "", false, ""},
      {"the same or an older version", release_verdict::current, "", false, ""},
      {"a manifest not signed with the key", release_verdict::refused, "", false, release_refused_text},
      {"a download that was not right", release_verdict::newer, release_damaged_text, true, release_damaged_text},
      {"a folder that cannot be written", release_verdict::newer, release_read_only_text + "C:\\P" + release_read_only_end,
       true, release_read_only_text + "C:\\P" + release_read_only_end},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    verdict = r.verdict;
    download_fails = r.fails;
    open();
    box_script boxes;
    boxes.then(wxID_OK);
    if (r.asked) boxes.then(wxID_YES);
    if (!r.text.empty()) boxes.then(wxID_OK);
    run_to_pack_list();
    EXPECT_TRUE(pump([&] { return started[1] == 1; }));
    ASSERT_EQ(boxes.seen().size(), 1u + r.asked + !r.text.empty());
    if (!r.text.empty()) {
      EXPECT_EQ(boxes.seen().back().message, r.text);
      EXPECT_EQ(boxes.seen().back().caption, failure_caption);
    }
    win->Destroy();
    ASSERT_TRUE(gone());
    wait_for_workers();
    started[1] = 0;
  }
}

}  // namespace
}  // namespace packsync::testing
