// The stage driver as the player meets it: the boxes, in order, and what happens after each.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>

#include "tests/support/frame_fixture.h"

namespace packsync::testing {
namespace {

// The log sink keeps a reference to this stream, not a copy, so the stream has to outlive it.
std::ostringstream captured;

constexpr long info_style = wxOK | wxICON_INFORMATION;
const char* const failure_caption = "Uh oh! something has gone wrong!";

// Stops the window's timer, so that the stage changes when a test calls tick() and not whenever
// the event loop happens to run. A test that looks at the timer starts it again itself.
class driver : public frame_fixture {
 protected:
  void SetUp() override {
    make_window();
    win->timer.Stop();
  }
};

struct stage_case {
  int from;
  const char* message;
  const char* caption;
  int step;  // which step the stage starts
};

// One window goes through the three cases in turn. Stage 2 is left out because it moves on without
// an information box; the tests below cover it. Each case has a step of its own, so its counter is
// still 0 when its box opens.
TEST_F(driver, each_stage_shows_its_box_and_starts_its_step_only_after_it) {
  const stage_case cases[] = {
      {0, "I will now check to see if there are any files that need updating.", "Stage 1", 1},
      {1, "I'm now comparing this to your local copies.", "Stage 2", 2},
      {3, "I'm now going to download the files and update your soundpack!", "Stage 4", 3},
  };
  for (const stage_case& c : cases) {
    SCOPED_TRACE(c.caption);
    win->stage = c.from;
    // Any value but 0 will do: the checks for 0 below then show that the driver reset the gauge.
    win->progress->SetValue(40);
    st->prg.finish();
    box_script boxes;
    // The callback runs while the box is open, which is the one moment to see what has and has not
    // happened before the player answers.
    boxes.then(wxID_OK, [&](const box&) {
      EXPECT_EQ(started[c.step], 0) << "the step started before the player read the box";
      // The timer goes on firing while a box is open; such a nested tick must change nothing.
      tick();
      EXPECT_EQ(win->stage, c.from + 1);
      EXPECT_EQ(win->progress->GetValue(), 0);
    });
    tick();
    ASSERT_EQ(boxes.seen().size(), 1u);
    EXPECT_EQ(boxes.seen()[0].message, c.message);
    EXPECT_EQ(boxes.seen()[0].caption, c.caption);
    // wxYES_NO is in the mask so that a question box fails the comparison; style flags outside the
    // mask are ignored.
    EXPECT_EQ(boxes.seen()[0].style & (wxOK | wxICON_INFORMATION | wxYES_NO), info_style);
    EXPECT_EQ(win->stage, c.from + 1);
    // The step may start after tick() has returned, so the test waits for its counter instead of
    // reading it at once.
    EXPECT_TRUE(pump([&] { return started[c.step] == 1; }));
    EXPECT_EQ(win->progress->GetValue(), 0);
  }
}

TEST_F(driver, progress_is_mirrored_in_the_gauge_and_kept_in_its_range) {
  box_script boxes;  // no box may open
  for (int value : {0, 37, 100}) {
    st->prg.set(value);
    tick();
    EXPECT_EQ(win->progress->GetValue(), value);
  }
  st->prg.set(140);  // a pack list longer than announced
  tick();
  EXPECT_EQ(win->progress->GetValue(), 100);
  // Neither 100 nor 140 moves the stage on: a full gauge is not the same as finish().
  EXPECT_EQ(win->stage, 0);
}

TEST_F(driver, entering_stage_three_stops_the_timer_and_opens_the_exclusion_panel_without_a_box) {
  st->files = {{"Zarnith/a.wav", 1.0, "create"}, {"Zarnith\\old.wav", 1.0, "delete"}};
  st->local_files = 2;  // one of two deleted is no more than half
  // The fixture stopped the timer; without this start, the check that it is not running would pass
  // whatever the driver did.
  win->timer.Start(300);
  win->stage = 2;
  st->prg.finish();
  box_script boxes;
  tick();
  EXPECT_TRUE(boxes.seen().empty());
  EXPECT_EQ(win->stage, 3);
  EXPECT_FALSE(win->timer.IsRunning());
  ASSERT_NE(win->panel2, nullptr);
  EXPECT_TRUE(win->panel2->IsShown());
  EXPECT_FALSE(win->panel->IsShown());
}

// With no change to make, one box says so: no list, no update box, no log question.
TEST_F(driver, nothing_to_do_is_said_in_one_box_and_the_run_ends) {
  // Runs again so that the callback can show the driver stopped it before opening the box. The
  // file list is left empty, which is what makes this run one with nothing to do.
  win->timer.Start(300);
  win->stage = 2;
  st->prg.finish();
  box_script boxes;
  boxes.then(wxID_OK, [&](const box&) { EXPECT_FALSE(win->timer.IsRunning()); });
  tick();
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].message, "You already have a fully updated soundpack, so there's nothing for me to do! enjoy!");
  EXPECT_EQ(boxes.seen()[0].caption, "And I'm all finished.");
  EXPECT_EQ(boxes.seen()[0].style & (wxOK | wxICON_INFORMATION | wxYES_NO), info_style);
  EXPECT_EQ(win->panel2, nullptr);
  EXPECT_TRUE(gone());
  EXPECT_EQ(started[3], 0);
}

// A list that deletes more than half of the player's pack files is questioned before the list;
// Yes leaves every deletion excluded (folders with what is in them), No leaves the list as it is.
TEST_F(driver, a_list_that_deletes_most_of_the_pack_is_questioned_before_the_list) {
  // The folder's deletion is not counted as a file, so the list deletes 3 files. Of 5 local files
  // that is more than half (6 > 5) and the question comes; of 6 it is exactly half and no box
  // opens. With Yes, the folder is excluded along with the three files, while `keep` stays in the
  // update.
  const entry keep{"Zarnith/new.wav", 1.0, "create"};
  const change_list deletions = {{"Zarnith\\a.wav", 1.0, "delete"},
                                 {"Zarnith\\b.wav", 1.0, "delete"},
                                 {"Zarnith\\c.wav", 1.0, "delete"},
                                 {"Zarnith", std::string("directory"), "delete"}};
  const struct {
    size_t local;
    int answer;
    bool asked;
    bool excluded;
  } cases[] = {{5, wxID_YES, true, true}, {5, wxID_NO, true, false}, {6, wxID_OK, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    SCOPED_TRACE(c.answer);
    // The first case uses the window from SetUp; each case destroys its window at the end, which
    // clears `win`, so the later ones make their own.
    if (!win) make_window();
    win->timer.Stop();
    st->files = {keep};
    st->files.insert(st->files.end(), deletions.begin(), deletions.end());
    st->local_files = c.local;
    win->stage = 2;
    st->prg.finish();
    box_script boxes;
    // The exclusion panel must not exist yet while the question is open, since the answer decides
    // which rows start out excluded.
    if (c.asked) boxes.then(c.answer, [&](const box&) { EXPECT_EQ(win->panel2, nullptr); });
    tick();
    ASSERT_EQ(boxes.seen().size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(boxes.seen()[0].message,
                "Hold on! The server's list would delete 3 of the 5 sound pack files you have. That usually means "
                "something has gone wrong on the server. Would you like me to keep your files? If you say Yes, I'll "
                "leave those deletions out, and you can still take single ones back in the list.");
      EXPECT_EQ(boxes.seen()[0].caption, "Question.");
      EXPECT_TRUE(boxes.seen()[0].style & wxYES_NO);
    }
    ASSERT_NE(win->panel2, nullptr);
    EXPECT_EQ(win->exclude, c.excluded ? deletions : change_list{});
    win->Destroy();
    EXPECT_TRUE(gone());
  }
}

TEST_F(driver, excluded_entries_leave_the_list_before_the_update_starts) {
  const entry a{"Zarnith/a.wav", 1.0, "create"}, b{"sounds\\old.wav", 2.0, "delete"}, c{"Zarnith/b.wav", 3.0, "update"};
  // `b` is listed twice but excluded once: each excluded entry takes out one match, so {a, b, c,
  // b} less {b, c} leaves {a, b}. The list is already cut down while the box is open, before the
  // step can read it.
  st->files = {a, b, c, b};
  win->exclude = {b, c};
  win->stage = 3;
  st->prg.finish();
  box_script boxes;
  boxes.then(wxID_OK, [&](const box&) { EXPECT_EQ(st->files, (change_list{a, b})); });
  tick();
  EXPECT_TRUE(boxes.done());
  EXPECT_TRUE(pump([&] { return started[3] == 1; }));
}

TEST_F(driver, a_failure_shows_its_text_once_and_closes_the_window) {
  win->timer.Start(300);
  st->prg.fail("I was unable to download the current pack information. Please try again later.");
  box_script boxes;
  // A timer still running here would tick again under the open box, with the failure still set.
  boxes.then(wxID_OK, [&](const box&) { EXPECT_FALSE(win->timer.IsRunning()); });
  tick();
  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].message, "I was unable to download the current pack information. Please try again later.");
  EXPECT_EQ(boxes.seen()[0].caption, failure_caption);
  EXPECT_EQ(boxes.seen()[0].style & (wxOK | wxICON_INFORMATION | wxYES_NO), info_style);
  EXPECT_TRUE(gone());
  EXPECT_EQ(started[1], 0);
}

// The step's thread cannot be started once the stage has moved on: nothing would ever publish
// again, so the run ends with the failure box instead of sitting there, and the error log has it.
TEST(driver_failure, a_step_that_cannot_start_ends_the_run_with_the_failure_box_and_an_error_record) {
  auto records = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  // Added to the process-wide default logger, so it has to come off again before the test ends.
  spdlog::default_logger()->sinks().push_back(records);
  auto st = std::make_shared<run_state>();
  worker_steps work{[](run_state&) {}, [](run_state&) {}, [](run_state&) {}, [](run_state&) {}, {}};
  int starts = 0;
  // Counts the attempts to start a thread: the window's constructor makes the first, and the step
  // after the Stage 1 box makes the second, which throws as a system out of threads would.
  work.start = [&](std::function<void()> body) {
    // the first one, discovery's, starts; the next one does not
    if (++starts > 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    start_worker(std::move(body));
  };
  // The weak reference turns null when the window is destroyed, which is how the end of the run is
  // seen below.
  wxWeakRef<Mywin> win = new Mywin(nullptr, window_title, st, work);
  win->timer.Stop();
  // Discovery's thread is over before finish() is called, so no worker is left running when the
  // stage moves on.
  wait_for_workers();
  st->prg.finish();
  box_script boxes;
  boxes.then(wxID_OK);  // Stage 1
  boxes.then(wxID_OK);
  wxTimerEvent event(win->timer);
  // A single call opens both boxes: Stage 1's, then the failure box once the thread fails to
  // start.
  win->check(event);
  // Taken off before the first ASSERT, because a failed ASSERT leaves the test at once and the
  // sink would stay in the logger.
  spdlog::default_logger()->sinks().pop_back();
  ASSERT_EQ(boxes.seen().size(), 2u);
  EXPECT_EQ(boxes.seen()[0].caption, "Stage 1");
  EXPECT_EQ(boxes.seen()[1].caption, failure_caption);
  EXPECT_EQ(boxes.seen()[1].message, "Something went wrong, and I can't go on. Please try again.");
  EXPECT_TRUE(pump([&] { return !win; })) << "the window stays open with nothing left to run";
  const std::string logged = captured.str();
  // The record says stage 1, not 0: the driver raises the stage before it starts the step.
  EXPECT_NE(logged.find("[error] The stage driver failed at stage 1: A worker thread could not be started."),
            std::string::npos)
      << logged;
}

// The finishing sequence writes the update log below a home folder of the test's own.
class finishing : public driver {
 protected:
  // The order of these members matters: HOME and the log path are made from `home`, so it comes
  // first. They are destroyed in reverse, so HOME is put back before the folder is removed.
  temp_folder home{"finishing"};
  scoped_env home_env{"HOME", home.str()};
  std::filesystem::path log_file = home.path / "documents" / "Zarnith Soundpack update Log.txt";

  // Leaves the window at stage 4 with its progress finished, so that the next tick() runs the
  // finishing sequence.
  void SetUp() override {
    std::filesystem::create_directory(home.path / "documents");
    driver::SetUp();
    win->stage = 4;
    st->prg.finish();
  }
  // Binary mode keeps the line ends as written; a missing file reads as an empty string.
  std::string log_bytes() {
    std::ifstream in(log_file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Compares the whole sequence, so a missing, extra or misplaced box fails as well as a wrong
  // text.
  void expect_boxes(const box_script& boxes, const std::vector<std::string>& messages) {
    std::vector<std::string> seen;
    for (const box& b : boxes.seen()) seen.push_back(b.message);
    EXPECT_EQ(seen, messages);
  }
};

const std::string all_done = "I'm all done! You now have a fully updated soundpack! enjoy!";
const std::string write_question = "Would you like me to write the log file?";
const std::string open_question = "Would you like to open the log file?";
const std::string write_failed = "I couldn't write the log!";
const std::string one_failed =
    "I'm finished, but I couldn't make 1 of the changes. Please write the log file and look for the lines that "
    "start with Error!";

// The end box tells the player whether every change was made; the log questions follow when the
// log holds anything.
TEST_F(finishing, the_end_box_counts_the_changes_that_failed) {
  // The prefix is "Error! " with its space, at the very start of the line. "Success! Update
  // Zarnith/Error! a.wav" has it in the middle and "Error!x" lacks the space, so neither counts;
  // the last log has three such lines out of four.
  const struct {
    std::vector<std::string> log;
    std::string message;
  } cases[] = {
      {{}, all_done},
      {{"Success! Update Zarnith/a.wav", "Success! Delete sounds\\x.wav"}, all_done},
      // only a line that starts with the failure prefix counts
      {{"Success! Update Zarnith/Error! a.wav", "Error!x"}, all_done},
      {{"Error! Couldn't update Zarnith/a.wav", "Success! Update b", "Error! Could not create directory c",
        "Error! Unable to delete d"},
       "I'm finished, but I couldn't make 3 of the changes. Please write the log file and look for the lines "
       "that start with Error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    if (!win) {
      make_window();
      win->timer.Stop();
      win->stage = 4;
      st->prg.finish();
    }
    st->log = c.log;
    box_script boxes;
    boxes.then(wxID_OK);
    // An empty log brings no question, so an answer is queued just for the others. No then ends
    // the run without writing.
    if (!c.log.empty()) boxes.then(wxID_NO);
    tick();
    expect_boxes(boxes, c.log.empty() ? std::vector<std::string>{c.message} : std::vector<std::string>{c.message, write_question});
    EXPECT_EQ(boxes.seen()[0].caption, "And I'm all finished.");
    EXPECT_EQ(boxes.seen()[0].style & (wxOK | wxICON_INFORMATION | wxYES_NO), info_style);
    EXPECT_TRUE(gone());
  }
}

// One of the two log lines is an error, hence the text for 1 failed change. Every line in the file
// ends with a newline, the last one too, and backslashes in paths are kept.
TEST_F(finishing, yes_writes_the_log_byte_for_byte_and_yes_again_opens_it) {
  st->log = {"Success! Update Zarnith/a.wav", "Error! Unable to delete sounds\\x.wav"};
  box_script boxes;
  boxes.then(wxID_OK);
  boxes.then(wxID_YES);
  boxes.then(wxID_YES);
  tick();
  expect_boxes(boxes, {one_failed, write_question, open_question});
  EXPECT_EQ(boxes.seen()[0].caption, "And I'm all finished.");
  EXPECT_EQ(boxes.seen()[1].caption, "Question.");
  EXPECT_TRUE(boxes.seen()[1].style & wxYES_NO);
  EXPECT_EQ(log_bytes(), "Success! Update Zarnith/a.wav\nError! Unable to delete sounds\\x.wav\n");
  ASSERT_EQ(opened.size(), 1u);
  // Compares the files themselves, so the path may be spelled differently.
  EXPECT_TRUE(std::filesystem::equivalent(opened[0], log_file));
  EXPECT_TRUE(gone());
  EXPECT_EQ(started[3], 0);
}

// The first run has closed its window, so the second needs a new one, set to stage 4 by hand as
// SetUp does.
TEST_F(finishing, an_empty_log_is_not_offered_and_no_to_opening_leaves_the_log_unopened) {
  {
    box_script boxes;
    boxes.then(wxID_OK);
    tick();
    expect_boxes(boxes, {all_done});
    EXPECT_FALSE(std::filesystem::exists(log_file));
    EXPECT_TRUE(gone());
  }
  make_window();
  win->timer.Stop();
  win->stage = 4;
  st->prg.finish();
  // A kept directory is not a failure: the line lacks the error prefix, so the end box still says
  // that all is done.
  st->log = {"Kept directory, as there are still files in it that aren't part of the pack: Zarnith\\old"};
  box_script boxes;
  boxes.then(wxID_OK);
  boxes.then(wxID_YES);
  boxes.then(wxID_NO);
  tick();
  expect_boxes(boxes, {all_done, write_question, open_question});
  EXPECT_EQ(log_bytes(), st->log[0] + "\n");
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(gone());
}

TEST_F(finishing, no_writes_nothing_and_closes_the_window) {
  st->log = {"Success! Update a"};
  box_script boxes;
  boxes.then(wxID_OK);
  boxes.then(wxID_NO);
  tick();
  expect_boxes(boxes, {all_done, write_question});
  EXPECT_FALSE(std::filesystem::exists(log_file));
  EXPECT_TRUE(gone());
}

// Two different failures end in the same box. Without the folder the log cannot be written, and
// the question about opening it is skipped; in the second run the log is written but opening it
// fails.
TEST_F(finishing, a_missing_documents_folder_or_a_failed_open_is_reported) {
  std::filesystem::remove(home.path / "documents");
  st->log = {"Success! Update a"};
  {
    box_script boxes;
    boxes.then(wxID_OK);
    boxes.then(wxID_YES);
    boxes.then(wxID_OK);
    tick();
    expect_boxes(boxes, {all_done, write_question, write_failed});
    EXPECT_EQ(boxes.seen()[2].caption, failure_caption);
    EXPECT_TRUE(gone());
  }
  std::filesystem::create_directory(home.path / "documents");
  open_succeeds = false;
  make_window();
  win->timer.Stop();
  win->stage = 4;
  st->prg.finish();
  box_script boxes;
  boxes.then(wxID_OK);
  boxes.then(wxID_YES);
  boxes.then(wxID_YES);
  boxes.then(wxID_OK);
  tick();
  expect_boxes(boxes, {all_done, write_question, open_question, write_failed});
  // The failed open leaves the written log in place.
  EXPECT_TRUE(std::filesystem::exists(log_file));
  EXPECT_TRUE(gone());
}

}  // namespace
}  // namespace packsync::testing
