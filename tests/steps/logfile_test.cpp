// The update log file: its place below the home folder and its exact bytes.
#include <gtest/gtest.h>

#include <optional>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/steps/logfile.h"

namespace {

using namespace packsync;

// A private home folder, so the test never touches the real Documents folder.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scratch_.path;
    env_.emplace("HOME", home_.string());
  }
  // Not part of SetUp, because the missing-folder test needs home without this folder.
  void make_documents() { std::filesystem::create_directory(home_ / "documents"); }
  // Reads through a forward-slash path, while log_path() joins with backslashes; both must reach
  // the same file.
  std::string written() { return fs::read_all((home_ / "documents" / "Zarnith Soundpack update Log.txt").string()); }

  packsync::testing::temp_folder scratch_{"logfile"};
  std::filesystem::path home_;
  // Optional because the value is known only once SetUp has the scratch path; declared after
  // scratch_, so it is destroyed before the folder object.
  std::optional<packsync::testing::scoped_env> env_;
};

TEST_F(LogFile, LiesInTheDocumentsFolderBelowHome) {
  EXPECT_EQ(log_path(), home_.string() + "\\documents\\Zarnith Soundpack update Log.txt");
}

TEST_F(LogFile, EachLineEndsWithOneNewlineByte) {
  make_documents();
  write_log(log_path(), {"A", "B"});
  EXPECT_EQ(written(), "A\nB\n");
}

TEST_F(LogFile, ReplacesAnEarlierLogAndKeepsBytesAsTheyAre) {
  make_documents();
  // The first log is longer than the second, so a write that failed to truncate would leave a tail
  // behind.
  write_log(log_path(), {"an older and much longer log line", "and another"});
  write_log(log_path(), {"Success! Update sounds/Zarnith/\xC3\xA9t\xC3\xA9.wav"});
  EXPECT_EQ(written(), "Success! Update sounds/Zarnith/\xC3\xA9t\xC3\xA9.wav\n");
}

TEST_F(LogFile, EmptyLogGivesAnEmptyFile) {
  make_documents();
  write_log(log_path(), {"something"});
  // With no lines not even a newline is written, and the earlier content must still go.
  write_log(log_path(), {});
  EXPECT_EQ(written(), "");
}

TEST_F(LogFile, MissingDocumentsFolderThrows) {
  EXPECT_THROW(write_log(log_path(), {"A"}), fs::fs_error);
  // The failed write must not create the folder on its way.
  EXPECT_FALSE(std::filesystem::exists(home_ / "documents"));
}

}  // namespace
