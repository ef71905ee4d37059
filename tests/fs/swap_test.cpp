// The switch from one version of the program's files to another, on the file-system layer: stopped
// after every one of its steps and started again, or undone, the program's folder always ends
// with one whole version and the player's folder.txt untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/fs/swap.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;
using files = std::map<std::string, std::string>;

void spill(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

files content_of(const stdfs::path& folder) {
  files out;
  for (const auto& e : stdfs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out[e.path().filename().string()] = s.str();
  }
  return out;
}

// 1.0 has a DLL that 1.1 no longer has, and 1.1 one that 1.0 did not have.
const files old_version = {{"packsync.exe", "exe 1.0"}, {"program.dll", "program 1.0"}, {"gone.dll", "gone 1.0"},
                           {"Read me.txt", "read me 1.0"}};
const files new_version = {{"packsync.exe", "exe 1.1"}, {"program.dll", "program 1.1"}, {"added.dll", "added 1.1"},
                           {"Read me.txt", "read me 1.1"}};
const files players = {{"folder.txt", "D:\\Games\\VIPMud"}, {"notes.txt", "mine"}};

files with_players(files f) {
  f.insert(players.begin(), players.end());
  return f;
}

struct stop_here {};

stdfs::path os(const std::string& p) { return fs::os_path(p); }

class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    program = dir.path / "packsync";
    stdfs::create_directories(program);
    for (const auto& [n, b] : with_players(old_version)) spill(program / n, b);
    f = fs::swap_folders_for(program.string());
    stdfs::create_directories(os(f.unpacked()));
    for (const auto& [n, b] : new_version) spill(os(f.unpacked()) / n, b);
  }

  // Every step of a whole switch, in order.
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    fs::install_new(f, [&](const std::string& s) { out.push_back(s); });
    return out;
  }

  packsync::testing::temp_folder dir{"swap"};
  stdfs::path program;
  fs::swap_folders f;
};

TEST_F(Swap, a_whole_switch_leaves_the_new_version_and_the_players_files_with_the_old_ones_saved) {
  const auto done = steps();
  EXPECT_EQ(content_of(program), with_players(new_version));
  EXPECT_EQ(os(f.staging), program.string() + ".update");
  // The old files it replaced or set aside, for going back.
  EXPECT_EQ(content_of(os(f.saved())), (files{{"packsync.exe", "exe 1.0"}, {"program.dll", "program 1.0"},
                                          {"gone.dll", "gone 1.0"}, {"Read me.txt", "read me 1.0"}}));
  // packsync.exe goes in last of the new files, so that until then P starts the old version.
  ASSERT_FALSE(done.empty());
  const auto exe = std::find(done.begin(), done.end(), "replaced packsync.exe");
  ASSERT_NE(exe, done.end());
  for (auto it = exe + 1; it != done.end(); ++it) EXPECT_TRUE(it->starts_with("set aside")) << *it;
  // S\new stays whole, for a switch started again.
  EXPECT_EQ(content_of(os(f.unpacked())), new_version);
}

TEST_F(Swap, stopped_after_any_step_then_started_again_or_undone_it_ends_with_one_whole_version) {
  const auto all = steps();
  ASSERT_GE(all.size(), 8u);
  for (size_t k = 0; k < all.size(); ++k) {
    for (bool again : {true, false}) {
      SCOPED_TRACE(all[k] + (again ? ", started again" : ", undone"));
      TearDown();
      stdfs::remove_all(dir.path);
      stdfs::create_directories(dir.path);
      SetUp();
      size_t seen = 0;
      EXPECT_THROW(fs::install_new(f,
                                   [&](const std::string&) {
                                     if (seen++ == k) throw stop_here{};
                                   }),
                   stop_here);
      // Every file of P whole, of one version or the other.
      for (const auto& [n, b] : content_of(program)) {
        const bool known = (old_version.count(n) && old_version.at(n) == b) ||
                           (new_version.count(n) && new_version.at(n) == b) || (players.count(n) && players.at(n) == b);
        EXPECT_TRUE(known) << n << ": " << b;
      }
      if (again) {
        fs::install_new(f);
        EXPECT_EQ(content_of(program), with_players(new_version));
      } else {
        fs::restore_old(f);
        EXPECT_EQ(content_of(program), with_players(old_version));
      }
    }
  }
}

TEST_F(Swap, an_interrupted_copy_leaves_only_our_temporary_file_which_is_no_version_file) {
  // A copy cut off leaves a temporary file beside its target, never a short file under the name.
  spill(program / "~ps0000abcd.tmp", "half");
  fs::install_new(f);
  files expect = with_players(new_version);
  expect["~ps0000abcd.tmp"] = "half";
  EXPECT_EQ(content_of(program), expect);
}

TEST_F(Swap, the_journal_keeps_its_state_and_values_and_is_replaced_whole) {
  EXPECT_FALSE(fs::read_journal(f));
  fs::journal j{"unpacked", {{"process", "42"}, {"version", "1.1"}}};
  fs::write_journal(f, j);
  j.set("switcher", "43");
  j.state = "swapping";
  fs::write_journal(f, j);
  const auto back = fs::read_journal(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state, "swapping");
  EXPECT_EQ(back->value("process"), "42");
  EXPECT_EQ(back->value("switcher"), "43");
  EXPECT_EQ(back->value("none"), "");
}

TEST_F(Swap, the_staging_folder_goes_whole_and_a_link_in_it_takes_nothing_with_it) {
  const stdfs::path outside = dir.path / "outside";
  stdfs::create_directories(outside);
  spill(outside / "keep.txt", "keep");
  stdfs::create_directory_symlink(outside, os(f.staging) / "link");
  fs::remove_tree(f.staging);
  EXPECT_FALSE(stdfs::exists(os(f.staging)));
  EXPECT_EQ(content_of(outside), (files{{"keep.txt", "keep"}}));
}

TEST_F(Swap, a_folder_that_cannot_be_written_is_told_apart) {
  EXPECT_TRUE(fs::can_write_in(program.string()));
  EXPECT_EQ(content_of(program), with_players(old_version));  // the probe leaves nothing
  EXPECT_FALSE(fs::can_write_in((program / "missing").string()));
  EXPECT_FALSE(fs::can_write_in("/proc/packsync"));
}

}  // namespace

namespace {

TEST(Processes, are_told_apart_from_later_ones_under_the_same_number_and_waited_for) {
  const std::string me = fs::process_identity(fs::own_process());
  EXPECT_TRUE(me.starts_with(std::to_string(fs::own_process()) + "@")) << me;
  EXPECT_EQ(fs::process_identity(fs::own_process()), me);
  packsync::testing::temp_folder dir{"process"};
  const std::string sleeper = (dir.path / "sleeper").string();
  spill(sleeper, "#!/bin/sh\nexec sleep 30\n");
  fs::make_runnable(sleeper);
  const auto child = fs::start_program(sleeper, {});
  ASSERT_TRUE(child);
  EXPECT_NE(fs::process_identity(*child), "");
  EXPECT_FALSE(fs::wait_for_end(*child, std::chrono::milliseconds(100)));
  fs::stop_program(*child);
  EXPECT_TRUE(fs::wait_for_end(*child, std::chrono::seconds(5)));
  EXPECT_EQ(fs::process_identity(*child), "");
}

}  // namespace

namespace {

TEST(Processes, hold_a_file_one_at_a_time_until_they_let_go_or_end) {
  packsync::testing::temp_folder dir{"hold"};
  const std::string file = (dir.path / "switching").string();
  auto first = fs::hold_file(file);
  ASSERT_TRUE(first);
  // Another process: flock is per open file, so a second open in this process stands in for it.
  EXPECT_FALSE(fs::hold_file(file));
  first.reset();
  EXPECT_TRUE(fs::hold_file(file));
}

}  // namespace
