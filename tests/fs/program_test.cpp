// The program's own file as the self-update uses it: whether its folder can be written, and the
// start of the launcher as another process, in this working folder and with this environment.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/scratch.h"
#include "updater/fs/program.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;

TEST(ProgramFolder, a_folder_that_cannot_be_written_is_told_apart_and_the_probe_leaves_nothing) {
  packsync::testing::temp_folder dir{"probe"};
  EXPECT_TRUE(fs::can_write_in(dir.path.string()));
  EXPECT_TRUE(stdfs::is_empty(dir.path));
  EXPECT_FALSE(fs::can_write_in((dir.path / "missing").string()));
  // Nothing can be created under /proc, not even by root, so this probe fails whichever user runs
  // the test.
  EXPECT_FALSE(fs::can_write_in("/proc/packsync"));
}

TEST(ProgramStart, runs_in_this_working_folder_with_the_variables_added_or_taken_out) {
  packsync::testing::temp_folder dir{"start"};
  const stdfs::path program = dir.path / "launcher";
  {
    // The inner block closes the stream, so the script is on disk in full before it is made
    // runnable and started.
    std::ofstream out(program);
    // The lines go to a .t file that is then renamed, so the .out file appears only once both are
    // in it. ${HOME:-none} prints none for an unset variable and for an empty one.
    out << "#!/bin/sh\n{ pwd; echo \"added=$PACKSYNC_ADDED taken=${HOME:-none}\"; } > \"$0.out.t\" && mv \"$0.out.t\" \"$0.out\"\n";
  }
  stdfs::permissions(program, stdfs::perms::owner_all);
  const stdfs::path before = stdfs::current_path();
  // The working folder belongs to the whole process, so it is put back before the first ASSERT
  // that could leave the test.
  stdfs::current_path(dir.path);
  const bool started = fs::start_program(program.string(), {{"PACKSYNC_ADDED", "yes"}, {"HOME", ""}});
  stdfs::current_path(before);
  ASSERT_TRUE(started);
  const stdfs::path out = program.string() + ".out";
  // The script runs on its own, so its result is polled for: 250 waits of 20 ms, five seconds at
  // most.
  for (int i = 0; i < 250 && !stdfs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(out);
  std::string cwd, vars;
  std::getline(in, cwd);
  std::getline(in, vars);
  EXPECT_EQ(stdfs::path(cwd), dir.path);
  EXPECT_EQ(vars, "added=yes taken=none");
  EXPECT_FALSE(fs::start_program((dir.path / "missing").string(), {}));
}

}  // namespace
