// Finding the VIPMud folder on Windows: the profile folder from USERPROFILE, letter case that the
// file system ignores, and a folder.txt as Notepad writes it.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>

#include "support.h"
#include "updater/steps/discovery.h"
#include "updater/fs/fs.h"

namespace packsync {
namespace {

using wintest::temp_folder;
using wintest::wide;

// A profile folder with a Documents folder, and a working folder of its own for folder.txt.
class WindowsDiscovery : public ::testing::Test {
 protected:
  WindowsDiscovery() : profile(t / "J\xC3\xBCrgen"), work(t / "work \xE2\x99\xAA"), user(L"USERPROFILE", profile) {
    fs::make_folder(profile);
    fs::make_folder(profile + "\\Documents");
    fs::make_folder(work);
    GetCurrentDirectoryW(MAX_PATH, old_cwd);
    SetCurrentDirectoryW(wide(work).c_str());
  }
  ~WindowsDiscovery() override { SetCurrentDirectoryW(old_cwd); }

  // The folder found, and the last progress value.
  std::optional<std::string> find(progress::reading* last = nullptr) {
    run_state st;
    find_folder(st);
    if (last) *last = st.prg.read();
    return st.folder;
  }

  temp_folder t;
  std::string profile;
  std::string work;
  wintest::scoped_env user;
  wchar_t old_cwd[MAX_PATH] = {};
};

TEST_F(WindowsDiscovery, FolderOfAnyLetterCaseIsFoundUnderTheFirstSpelling) {
  // On disk "VIPMud", but "VipMud" is the first place tried and names the same folder.
  fs::make_folder(profile + "\\Documents\\VIPMud");
  progress::reading last;
  EXPECT_EQ(find(&last), profile + "\\Documents\\VipMud");
  EXPECT_EQ(last.value, progress::done) << last.text;
}

TEST_F(WindowsDiscovery, SpelledWithASpaceInLowerCase) {
  fs::make_folder(profile + "\\Documents\\vip mud");
  EXPECT_EQ(find(), profile + "\\Documents\\Vip Mud");
}

TEST_F(WindowsDiscovery, FolderTxtAsNotepadWritesItWins) {
  fs::make_folder(profile + "\\Documents\\VipMud");
  const std::string elsewhere = t / "Spiele \xC3\xA9\xE2\x99\xAA\\VIPMud";
  fs::make_folder(t / "Spiele \xC3\xA9\xE2\x99\xAA");
  fs::make_folder(elsewhere);
  // UTF-8 with a byte-order mark and a CRLF line end.
  fs::write_all(work + "\\folder.txt", "\xEF\xBB\xBF" + elsewhere + "\r\n");
  EXPECT_EQ(find(), elsewhere);

  // The same file named in the other letter case and with forward slashes still counts.
  std::string slashes = elsewhere;
  for (char& c : slashes)
    if (c == '\\') c = '/';
  fs::write_all(work + "\\FOLDER.TXT", slashes);
  EXPECT_EQ(find(), slashes);
}

TEST_F(WindowsDiscovery, NothingFoundKeepsTheFolderUnset) {
  fs::write_all(work + "\\folder.txt", t / "gone");
  progress::reading last;
  EXPECT_FALSE(find(&last));
  EXPECT_TRUE(last.failed);
  EXPECT_EQ(last.text, folder_not_found_text);
}

// Documents that OneDrive's folder backup or the player has moved: VIPMud follows Windows' own
// Documents folder, and so does the search; the profile's Documents folder is still tried after
// it, for a VIPMud folder that stayed behind.
TEST_F(WindowsDiscovery, DocumentsThatWindowsHasMoved) {
  const std::string moved = t / "OneDrive \xE2\x99\xAA\\Documents";
  fs::make_folder(t / "OneDrive \xE2\x99\xAA");
  fs::make_folder(moved);
  wintest::scoped_documents documents(moved);
  ASSERT_EQ(fs::known_documents(), moved) << "the registry's Documents folder was not taken";

  fs::make_folder(moved + "\\VIPMud");
  progress::reading last;
  EXPECT_EQ(find(&last), moved + "\\VipMud");
  EXPECT_EQ(last.value, progress::done) << last.text;

  // in both places: the one that Windows knows wins, whatever the spelling in the other
  fs::make_folder(profile + "\\Documents\\VipMud");
  RemoveDirectoryW(wide(moved + "\\VIPMud").c_str());
  fs::make_folder(moved + "\\VIP Mud");
  EXPECT_EQ(find(), moved + "\\Vip Mud");

  // left behind in the profile's Documents folder
  RemoveDirectoryW(wide(moved + "\\VIP Mud").c_str());
  EXPECT_EQ(find(), profile + "\\Documents\\VipMud");
}

// folder.txt as players write it: spaces and tabs around the path (Windows would drop the
// trailing ones from the last part, so the folder was "found" under a name that no path below it
// works with), and a file that an older Notepad saved in the ANSI code page.
TEST_F(WindowsDiscovery, FolderTxtWithWhiteSpaceAroundThePath) {
  const std::string vip = t / "Games\\VIPMud";
  fs::make_folder(t / "Games");
  fs::make_folder(vip);
  fs::write_all(work + "\\folder.txt", " \t" + vip + "  \t\r\n");
  EXPECT_EQ(find(), vip);
}

TEST_F(WindowsDiscovery, FolderTxtInTheAnsiCodePage) {
  ASSERT_NE(GetACP(), static_cast<UINT>(CP_UTF8)) << "the ANSI code page must be an 8-bit one for this test";
  // Accented letters that every Western ANSI code page holds. The temporary folder's own name has
  // a character that none holds, so folder.txt names the folder from the working folder.
  const std::wstring name = L"..\\J\u00fcrgen's VIP \u00e9";
  fs::make_folder(work + "\\" + wintest::utf8(name));
  char ansi[256];
  BOOL lost = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, 0, name.c_str(), static_cast<int>(name.size()), ansi, sizeof ansi, nullptr, &lost);
  ASSERT_GT(n, 0);
  ASSERT_FALSE(lost);
  const std::string bytes(ansi, static_cast<size_t>(n));
  ASSERT_NE(bytes, wintest::utf8(name)) << "the code page wrote UTF-8";
  fs::write_all(work + "\\folder.txt", bytes + "\r\n");
  EXPECT_EQ(find(), wintest::utf8(name));
}

// One run per folder: a second start is turned away while the first holds the folder, under any
// spelling of it, and nothing is written into the folder for the lock.
TEST_F(WindowsDiscovery, ASecondStartOnTheSameFolderIsTurnedAway) {
  fs::make_folder(profile + "\\Documents\\VipMud");
  auto first = std::make_unique<run_state>();
  find_folder(*first);
  ASSERT_EQ(first->prg.read().value, progress::done);
  progress::reading last;
  EXPECT_FALSE(find(&last));
  EXPECT_TRUE(last.failed);
  EXPECT_EQ(last.text, already_running_text);
  // the same folder in another letter case and with forward slashes
  std::string other = profile + "/DOCUMENTS/vipmud";
  fs::write_all(work + "\\folder.txt", other);
  EXPECT_FALSE(find(&last));
  EXPECT_EQ(last.text, already_running_text);
  EXPECT_TRUE(fs::list_names(profile + "\\Documents\\VipMud").empty());
  first.reset();
  EXPECT_EQ(find(&last), other);
  EXPECT_EQ(last.value, progress::done);
}

// folder.txt as Notepad saves it as "Unicode" (UTF-16 LE) and "Unicode big endian", and a path
// pasted from Explorer's "Copy as path", in its double quotes.
TEST_F(WindowsDiscovery, FolderTxtInUtf16AndInQuotes) {
  const std::string vip = t / "Spiele \xE2\x99\xAA\\VIP Mud";
  fs::make_folder(t / "Spiele \xE2\x99\xAA");
  fs::make_folder(vip);
  const std::wstring w = wide("\"" + vip + "\"\r\n");
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (wchar_t c : w) {
    le += static_cast<char>(c & 0xFF);
    le += static_cast<char>(c >> 8);
    be += static_cast<char>(c >> 8);
    be += static_cast<char>(c & 0xFF);
  }
  for (const std::string& content : {le, be, "\"" + vip + "\"", " \" " + vip + " \"\r\n"}) {
    fs::write_all(work + "\\folder.txt", content);
    EXPECT_EQ(find(), vip) << content;
  }
}

// Started from another working folder (a shortcut's "Start in", or "Run as administrator", which
// starts in System32): the folder.txt beside the program is read, after the working folder's.
TEST_F(WindowsDiscovery, FolderTxtBesideTheProgram) {
  const std::string beside = fs::program_folder() + "\\folder.txt";
  ASSERT_FALSE(fs::exists(beside)) << "a folder.txt is already beside the test program";
  const std::string vip = t / "VIP beside";
  fs::make_folder(vip);
  fs::write_all(beside, vip + "\r\n");
  struct remove_after {
    std::string path;
    ~remove_after() { fs::remove_file(path); }
  } gone{beside};
  fs::make_folder(profile + "\\Documents\\VipMud");
  EXPECT_EQ(find(), vip);
  // the working folder's own comes first
  const std::string here = t / "VIP here";
  fs::make_folder(here);
  fs::write_all(work + "\\folder.txt", here);
  EXPECT_EQ(find(), here);
  // one that names nothing leaves the next place to be tried
  fs::write_all(work + "\\folder.txt", t / "gone");
  EXPECT_EQ(find(), vip);
}

// A folder that cannot be locked (here: no temporary folder for the lock file) is not worked in.
TEST_F(WindowsDiscovery, NoLockNoRun) {
  fs::make_folder(profile + "\\Documents\\VipMud");
  wintest::scoped_env tmp(L"TMP", t / "no such folder"), temp(L"TEMP", t / "no such folder");
  progress::reading last;
  EXPECT_FALSE(find(&last));
  EXPECT_TRUE(last.failed);
  EXPECT_EQ(last.text, no_lock_text);
}

}  // namespace
}  // namespace packsync
