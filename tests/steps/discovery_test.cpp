// Finding the VIPMud folder in a scratch home folder, with the working folder set to a scratch
// folder of its own so that folder.txt is read from there and nowhere else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/scratch.h"
#include "updater/steps/discovery.h"
#include "updater/steps/state.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path;
    stdfs::create_directories(base_ / "home" / "Documents");
    stdfs::create_directories(base_ / "work");
    stdfs::create_directories(base_ / "elsewhere" / "My VIP");
    std::ofstream(base_ / "elsewhere" / "vip.txt") << "not a folder";
    home_.emplace("HOME", home());
    cwd_.emplace(base_ / "work");
  }

  std::string home() const { return (base_ / "home").string(); }
  // {home} and {elsewhere} stand for the scratch folders.
  std::string expand(const std::string& s) const {
    return replace_all(replace_all(s, "{home}", home()), "{elsewhere}", (base_ / "elsewhere").string());
  }
  void write_override(const std::string& bytes) { std::ofstream(base_ / "work" / "folder.txt", std::ios::binary) << bytes; }

  packsync::testing::temp_folder scratch_{"discovery"};
  stdfs::path base_;
  std::optional<packsync::testing::scoped_env> home_;
  std::optional<packsync::testing::scoped_cwd> cwd_;
};

TEST_F(Discovery, CandidatesAreTheOverrideThenTheSixDocumentsSpellings) {
  const std::vector<std::string> expected = {
      "D:\\Games\\VIP",
      home() + "\\Documents\\VipMud",
      home() + "\\Documents\\vipmud",
      home() + "\\Documents\\VIPMud",
      home() + "\\Documents\\VIPmud",
      home() + "\\Documents\\Vip Mud",
      home() + "\\Documents\\VIP Mud",
  };
  EXPECT_EQ(folder_candidates({"D:\\Games\\VIP"}), expected);
  EXPECT_EQ(folder_candidates({}), std::vector<std::string>(expected.begin() + 1, expected.end()));
}

TEST(OverridePath, DropsOneByteOrderMarkAndTheWhiteSpaceAroundThePathOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"C:\\VIP", "C:\\VIP"},
      {"C:\\VIP\n", "C:\\VIP"},
      {"C:\\VIP\r\n", "C:\\VIP"},
      {"C:\\VIP\r\n\r\n", "C:\\VIP"},
      {"\xEF\xBB\xBF" "C:\\VIP\r\n", "C:\\VIP"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" "C:\\VIP", "\xEF\xBB\xBF" "C:\\VIP"},
      {" C:\\My VIP \t", "C:\\My VIP"},
      {"\t \tC:\\VIP  \r\n", "C:\\VIP"},
      {"\xEF\xBB\xBF  C:\\VIP \r\n", "C:\\VIP"},
      {" \t\r\n \v\f", ""},
      {"C:\\VIP\nD:\\VIP\n", "C:\\VIP\nD:\\VIP"},
      // a path is bytes here: bytes that are not UTF-8 stay as they are
      {"/home/J\xFCrgen/VIP", "/home/J\xFCrgen/VIP"},
      // Explorer's "Copy as path": one pair of quotes, with the white space inside them too
      {"\"C:\\My VIP\"", "C:\\My VIP"},
      {" \"  C:\\My VIP \" \r\n", "C:\\My VIP"},
      {"\xEF\xBB\xBF\"C:\\VIP\"\r\n", "C:\\VIP"},
      {"\"\"C:\\VIP\"\"", "\"C:\\VIP\""},
      {"\"C:\\VIP", "\"C:\\VIP"},
      {"\"", "\""},
      // Notepad's "Unicode" (UTF-16 LE) and "Unicode big endian", with their byte-order marks:
      // "C:\Jürgen\♪ VIP" and a letter outside the BMP (U+1F3B5)
      {std::string("\xFF\xFE" "C\0:\0\\\0J\0\xFC\0r\0g\0e\0n\0\\\0\x6A\x26 \0V\0I\0P\0\r\0\n\0", 36),
       "C:\\J\xC3\xBCrgen\\\xE2\x99\xAA VIP"},
      {std::string("\xFE\xFF\0\"\0C\0:\0\\\xD8\x3C\xDF\xB5\0\"", 16), "C:\\\xF0\x9F\x8E\xB5"},
      // a lone surrogate or an odd byte is no character, and names no folder
      {std::string("\xFF\xFE" "C\0\x00\xD8" "x", 7), "C\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [content, path] : cases) EXPECT_EQ(override_path(content), path) << content;
}

struct place_case {
  const char* name;
  std::optional<std::string> folder_txt;  // content of folder.txt, none: no such file
  std::vector<std::string> documents;     // folders made in home/Documents
  std::optional<std::string> found;       // the folder expected, none: not found
};

TEST_F(Discovery, FindsTheFirstPlaceThatExists) {
  const place_case cases[] = {
      {"override wins over Documents", "{elsewhere}/My VIP", {"VipMud"}, "{elsewhere}/My VIP"},
      {"override with LF", "{elsewhere}/My VIP\n", {"VipMud"}, "{elsewhere}/My VIP"},
      {"override with CRLF", "{elsewhere}/My VIP\r\n", {}, "{elsewhere}/My VIP"},
      {"override with BOM", "\xEF\xBB\xBF{elsewhere}/My VIP\r\n", {}, "{elsewhere}/My VIP"},
      {"override with white space around it", " \t {elsewhere}/My VIP  \t\r\n", {"VipMud"}, "{elsewhere}/My VIP"},
      {"override naming a file", "{elsewhere}/vip.txt", {"VipMud"}, "{elsewhere}/vip.txt"},
      {"empty override", "", {"VipMud"}, "{home}\\Documents\\VipMud"},
      {"override naming nothing", "{elsewhere}/gone", {"VIPMud"}, "{home}\\Documents\\VIPMud"},
      {"override the file system cannot take", std::string("{elsewhere}/My VIP") + std::string(1, '\0') + "x", {"VIPmud"},
       "{home}\\Documents\\VIPmud"},
      {"only Vip Mud", std::nullopt, {"Vip Mud"}, "{home}\\Documents\\Vip Mud"},
      {"only VIP Mud", std::nullopt, {"VIP Mud"}, "{home}\\Documents\\VIP Mud"},
      {"first spelling first", std::nullopt, {"VIP Mud", "vipmud", "VipMud"}, "{home}\\Documents\\VipMud"},
      {"nothing anywhere", std::nullopt, {}, std::nullopt},
      {"empty override and nothing else", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(base_ / "work" / "folder.txt");
    for (const auto& e : stdfs::directory_iterator(base_ / "home" / "Documents")) stdfs::remove_all(e.path());
    if (c.folder_txt) write_override(expand(*c.folder_txt));
    for (const auto& d : c.documents) stdfs::create_directory(base_ / "home" / "Documents" / d);

    run_state st;
    find_folder(st);
    const auto r = st.prg.read();
    if (c.found) {
      EXPECT_FALSE(r.failed) << r.text;
      EXPECT_EQ(r.value, progress::done);
      EXPECT_EQ(st.folder, expand(*c.found));
    } else {
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.text,
                "I could not locate your VIPMud folder. Please edit the folder.txt file and put the full path to "
                "it in there.");
      EXPECT_FALSE(st.folder.has_value());
    }
  }
}

TEST_F(Discovery, ReadsFolderTxtFromTheWorkingFolderOnly) {
  std::ofstream(base_ / "home" / "folder.txt") << (base_ / "elsewhere" / "My VIP").string();
  std::ofstream(base_ / "folder.txt") << (base_ / "elsewhere" / "My VIP").string();
  stdfs::create_directory(base_ / "home" / "Documents" / "vipmud");
  run_state st;
  find_folder(st);
  EXPECT_EQ(st.folder, home() + "\\Documents\\vipmud");
}

// A second start on the same folder while a run holds it ends with one box and touches nothing;
// the lock dies with its holder, however that ends (here kill -9 of another process).
TEST_F(Discovery, OneRunPerFolderAtATimeAndADeadRunHoldsNothing) {
  const stdfs::path vip = base_ / "home" / "Documents" / "VipMud";
  stdfs::create_directory(vip);
  auto second_start = [] {
    auto st = std::make_unique<run_state>();
    find_folder(*st);
    return st;
  };
  auto expect_refused = [](const std::unique_ptr<run_state>& st) {
    const auto r = st->prg.read();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.text, "I'm already running. Please wait for the other window to finish, then try again.");
    EXPECT_FALSE(st->folder.has_value());
  };
  {
    const auto first = second_start();
    ASSERT_EQ(first->prg.read().value, progress::done);
    expect_refused(second_start());
    EXPECT_TRUE(stdfs::is_empty(vip)) << "the lock leaves nothing in the folder";
    // the same folder through a link to it
    stdfs::create_directory_symlink(vip, base_ / "elsewhere" / "linked");
    write_override((base_ / "elsewhere" / "linked").string());
    expect_refused(second_start());
    stdfs::remove(base_ / "work" / "folder.txt");
  }
  EXPECT_EQ(second_start()->prg.read().value, progress::done) << "the lock outlived its run";

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto held = second_start();
    const char c = held->prg.read().value == progress::done ? 'y' : 'n';
    // without the lock there is nothing to hold: the child must not outlive a failed test
    if (::write(ready[1], &c, 1) != 1 || c != 'y') std::_Exit(1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  expect_refused(second_start());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(second_start()->prg.read().value, progress::done) << "a killed run still holds the folder";
}

}  // namespace
