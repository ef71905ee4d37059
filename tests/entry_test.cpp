// The updater's entry failing for real, as it does on a machine without a display: the failure
// reaches the launcher's guard with the call stack of the place that threw it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "launcher/guard.h"
#include "reporter/pylog.h"
#include "updater/window/entry.h"

namespace {

TEST(UpdaterEntry, AFailureThatLeavesMainIsReportedWithWhereItWasThrown) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Nobody listens there, and without a display nobody is asked anyway.
  packsync::pylog reporter("https://127.0.0.1:9/logerrors.php", "Zarnith Soundpack udpator", "1.0");
  ::testing::internal::CaptureStdout();
  // Nobody could be told, so whoever started the program learns it from the exit status.
  EXPECT_EQ(packsync::run_guarded(reporter, [] { return packsync::main(); }), packsync::no_window_system_status);
  EXPECT_NE(packsync::no_window_system_status, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The window system could not be started.\n");
  const std::string log = reporter.log.str();
  EXPECT_EQ(log.rfind("ERROR:root:Error\nTraceback (outermost failure first):\n"
                      "std::runtime_error: The window system could not be started.\n",
                      0),
            0u)
      << log;
  // the frames start at the throw, inside the updater's start of the toolkit, below main
  const size_t throw_frame = log.find("0# packsync::(anonymous namespace)::toolkit_session::toolkit_session");
  EXPECT_NE(throw_frame, std::string::npos) << log;
  EXPECT_LT(throw_frame, log.find("packsync::main()")) << log;
}

}  // namespace
