// The launcher's guard: what the player sees and what is sent when the updater fails, and that a
// normal run stays silent. Built twice: inside a running wx application, and with none running, as
// after the updater has taken its own down.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <wx/defs.h>

#include "launcher/guard.h"
#include "traced/traced.h"
#include "tests/support/gui.h"
#include "tests/support/form.h"
#include "tests/support/https_server.h"

namespace {

using packsync::test::https_server;
using field = std::pair<std::string, std::string>;

using packsync::test::form_fields;

// The "Error" record of the failure thrown by failing_updater, in both forms.
void expect_error_record(const std::string& log) {
  EXPECT_EQ(log.rfind("ERROR:root:Error\nTraceback (outermost failure first):\n"
                      "std::runtime_error: The window could not be made.\n"
                      "Caused by: std::runtime_error: The window system could not be started.\n",
                      0),
            0u)
      << log;
  EXPECT_NE(log.find("start_toolkit"), std::string::npos) << "no call stack of the throw: " << log;
  EXPECT_NE(log.find("{\"time\":"), std::string::npos) << "no JSON form: " << log;
}

class LauncherGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/logerrors.php", {.body = "thanks"});
    reporter.ca_bundle = server.ca_file();
  }

  https_server& server = https_server::get();
  packsync::pylog reporter{server.url("/logerrors.php"), "Zarnith Soundpack udpator", "1.0"};
  packsync::testing::box_script boxes;
};

// Kept out of line, so that its frame is there to be named in an optimised build too.
[[noreturn, gnu::noinline]] void start_toolkit() {
  throw packsync::traced(std::runtime_error("The window system could not be started."));
}

int failing_updater() {
  try {
    start_toolkit();
  } catch (...) {
    std::throw_with_nested(std::runtime_error("The window could not be made."));
  }
  return 0;
}

TEST_F(LauncherGuard, YesSendsOneReportWithTheRecordAndItsTraceback) {
  std::string log_at_question;
  boxes.then(wxID_YES, [&](const packsync::testing::box&) { log_at_question = reporter.log.str(); });

  ::testing::internal::CaptureStdout();
  const int status = packsync::run_guarded(reporter, failing_updater);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The window could not be made.\n");
  EXPECT_EQ(status, 0);

  ASSERT_EQ(boxes.seen().size(), 1u);
  const auto& box = boxes.seen()[0];
  EXPECT_EQ(box.message,
            "I've managed to catch an error during program execution. I can email this to the developer for you if "
            "you'd like, but please be aware, for data protection reasons, we may see the path on which you ran the "
            "program. Are you sure you want to email the error to the developer?");
  EXPECT_EQ(box.caption, "Oops.");
  EXPECT_EQ(box.style & (wxYES_NO | wxOK | wxCANCEL), wxYES_NO);
  // The record was in the log before the player was asked.
  expect_error_record(log_at_question);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto fields = form_fields(requests[0].body);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], (field{"Name", "Zarnith Soundpack udpator"}));
  EXPECT_EQ(fields[1], (field{"Version", "1.0"}));
  EXPECT_EQ(fields[2], (field{"Log", log_at_question}));
  expect_error_record(fields[2].second);
}

TEST_F(LauncherGuard, NoSendsNothingButKeepsTheRecord) {
  boxes.then(wxID_NO);

  ::testing::internal::CaptureStdout();
  // Not even a std::exception: still a line, a record and the question.
  const int status = packsync::run_guarded(reporter, []() -> int { throw 42; });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n");
  EXPECT_EQ(status, 0);

  ASSERT_EQ(boxes.seen().size(), 1u);
  EXPECT_EQ(boxes.seen()[0].caption, "Oops.");
  EXPECT_EQ(reporter.log.str().rfind("ERROR:root:Error\nTraceback (outermost failure first):\nint: \n", 0), 0u)
      << reporter.log.str();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LauncherGuard, NormalRunShowsNothingAndSendsNothing) {
  ::testing::internal::CaptureStdout();
  const int status = packsync::run_guarded(reporter, [] { return 0; });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(boxes.seen().empty());
  EXPECT_EQ(reporter.log.str(), "");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
