// The file-system layer on Windows: wide-API paths, separators, drive letters, the profile
// folder, and replacing files that Windows holds on to.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support.h"
#include "updater/fs/fs.h"
#include "updater/steps/listing.h"
#include "updater/steps/settings.h"

namespace packsync {
namespace {

using wintest::bytes_of;
using wintest::temp_folder;
using wintest::wide;

bool on_disk(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(WindowsPaths, NonAsciiNamesRoundTripThroughTheWideApi) {
  temp_folder t;
  const std::string folder = t / "Zarnith \xC3\xA9\xE2\x99\xAA";  // "Zarnith é♪"
  const std::string file = folder + "\\\xE2\x99\xAA note \xC3\xA9.wav";  // "♪ note é.wav"

  fs::make_folder(folder);
  fs::write_all(file, "old");
  // The names on the disk are the real characters, not their UTF-8 bytes read as a code page.
  const std::wstring wide_folder = wide(t.path()) + L"\\Zarnith \u00e9\u266a";
  EXPECT_TRUE(on_disk(wide_folder + L"\\\u266a note \u00e9.wav"));
  EXPECT_EQ(fs::what(folder), fs::kind::directory);
  EXPECT_EQ(fs::what(file), fs::kind::file);
  EXPECT_EQ(fs::list_names(folder), std::vector<std::string>{"\xE2\x99\xAA note \xC3\xA9.wav"});

  fs::set_modified(file, 1600000000.5);
  EXPECT_DOUBLE_EQ(fs::modified(file), 1600000000.5);

  {
    fs::replacement r(file);
    r.write("new");
    r.commit();
  }
  EXPECT_EQ(bytes_of(file), "new");
  EXPECT_EQ(fs::list_names(folder).size(), 1u) << "the temporary file was left behind";

  EXPECT_THROW(fs::remove_file(folder), fs::fs_error);
  EXPECT_TRUE(on_disk(wide_folder));
  fs::remove_file(file);
  EXPECT_EQ(fs::what(file), fs::kind::none);
  EXPECT_THROW(fs::remove_file(file), fs::fs_error);
}

// A folder the pack dropped is deleted with RemoveDirectoryW once empty; DeleteFileW never
// takes a folder, and a folder that still holds something stays whole.
TEST(WindowsPaths, AnEmptyFolderIsDeletedAndOneThatHoldsSomethingStays) {
  temp_folder t;
  const std::string folder = t / "deep \xC3\xA9";
  const std::string inner = folder + "\\inner";
  fs::make_folder(folder);
  fs::make_folder(inner);
  fs::write_all(inner + "\\mine.wav", "mine");
  EXPECT_THROW(fs::remove_folder(folder), fs::fs_error);
  EXPECT_THROW(fs::remove_folder(inner), fs::fs_error);
  EXPECT_THROW(fs::remove_folder(inner + "\\mine.wav"), fs::fs_error) << "a file is no folder";
  EXPECT_EQ(bytes_of(inner + "\\mine.wav"), "mine");
  fs::remove_file(inner + "\\mine.wav");
  fs::remove_folder(inner);
  fs::remove_folder(folder);
  EXPECT_EQ(fs::what(folder), fs::kind::none);
  EXPECT_THROW(fs::remove_folder(folder), fs::fs_error);
}

// The pack list's stamps are the server's: one beyond what Windows' file times hold lands at the
// far end of the range (wine and the Linux file system below may clamp it further), never
// wrapped round into the past.
TEST(WindowsPaths, StampsBeyondTheFileTimeRangeAreClampedNotWrapped) {
  temp_folder t;
  const std::string file = t / "far.wav";
  fs::write_all(file, "x");
  for (const double stamp : {9.2e11, 9.9e11, 1e15, 1e300}) {
    SCOPED_TRACE(stamp);
    EXPECT_NO_THROW(fs::set_modified(file, stamp));
    EXPECT_GT(fs::modified(file), 4102444800.0) << "not after the year 2100";
  }
  EXPECT_NO_THROW(fs::set_modified(file, -1e12));
  EXPECT_LT(fs::modified(file), 0.0) << "not before 1970";
}

TEST(WindowsPaths, BackslashSlashAndDriveLetterFormsNameTheSameFile) {
  temp_folder t;
  ASSERT_GE(t.path().size(), 3u);
  ASSERT_EQ(t.path().substr(1, 2), ":\\") << t.path();
  fs::make_folder(t / "sub");
  fs::write_all(t.path() + "\\sub\\a.txt", "abc");

  std::string slashes = t.path();
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  for (const std::string& p : {t.path() + "\\sub\\a.txt", t.path() + "/sub/a.txt", t.path() + "\\sub/a.txt",
                               slashes + "/sub/a.txt", slashes + "\\sub\\a.txt"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(fs::what(p), fs::kind::file);
    EXPECT_EQ(fs::read_all(p), "abc");
  }
  EXPECT_EQ(fs::what(t.path() + "/sub"), fs::kind::directory);
}

TEST(WindowsPaths, ListingIsRelativeToAFolderWithADriveLetterAndNonAsciiName) {
  temp_folder t;
  const std::string vip = t / "Vip Mud \xE2\x99\xAA";
  fs::make_folder(vip);
  fs::make_folder(vip + "\\Zarnith");
  fs::make_folder(vip + "\\Zarnith\\sub");
  fs::make_folder(vip + "\\Zarnith\\empty");
  fs::write_all(vip + "\\Zarnith\\a.wav", "a");
  fs::write_all(vip + "\\Zarnith\\sub\\\xC3\xA9.wav", "b");
  fs::set_modified(vip + "\\Zarnith\\a.wav", 1000.25);
  fs::set_modified(vip + "\\Zarnith\\sub\\\xC3\xA9.wav", 2000);

  std::vector<listing_entry> got = list_all(vip, vip + "\\Zarnith");
  // The order of names is the file system's own; sub's entry still precedes its content.
  const auto at = [&](const std::string& p) {
    return std::find_if(got.begin(), got.end(), [&](const listing_entry& e) { return e.path == p; }) - got.begin();
  };
  EXPECT_LT(at("Zarnith\\sub"), at("Zarnith\\sub\\\xC3\xA9.wav"));
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const std::vector<listing_entry> want = {
      {"Zarnith\\a.wav", 1000.25},
      {"Zarnith\\empty", directory_stamp},
      {"Zarnith\\sub", directory_stamp},
      {"Zarnith\\sub\\\xC3\xA9.wav", 2000.0},
  };
  EXPECT_EQ(got, want);
}

TEST(WindowsHome, TildeIsTheProfileFolderFromUserProfile) {
  temp_folder t;
  const std::string profile = t / "J\xC3\xBCrgen";  // "Jürgen"
  wintest::scoped_env user(L"USERPROFILE", profile);
  wintest::scoped_env unix_home(L"HOME", "C:\\not\\this\\one");
  EXPECT_EQ(fs::home(), profile);
  EXPECT_EQ(fs::expand_home("~\\Documents\\VipMud"), profile + "\\Documents\\VipMud");
  EXPECT_EQ(fs::expand_home("C:\\~x"), "C:\\~x");
}

TEST(WindowsSettings, LetterCaseIsFoldedByDefault) { EXPECT_TRUE(build_settings().fold_case); }

// Replacing a file that Windows holds on to. Either the new content is in place, or the commit
// fails and the old file is exactly as it was, with no temporary file left next to it.
enum class outcome { replaced, refused, either };

struct holder {
  const char* name;
  DWORD attributes;  // set on the target before the replacement
  DWORD share;       // another handle open on the target with this sharing mode; ~0u: none
  outcome expected;
};

constexpr DWORD no_handle = ~0u;
constexpr DWORD all_share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Windows refuses to rename over a read-only file (access denied), and the layer then clears the
// attribute and renames again; wine renames over it at once. Renaming over a file that is open
// with delete sharing succeeds on newer Windows and is refused by older Windows and by wine.
const holder holders[] = {
    {"plain", 0, no_handle, outcome::replaced},
    {"read_only", FILE_ATTRIBUTE_READONLY, no_handle, outcome::replaced},
    {"open_sharing_read_write", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, outcome::refused},
    {"open_sharing_read", 0, FILE_SHARE_READ, outcome::refused},
    {"open_sharing_delete", 0, all_share, outcome::either},
};

class WindowsReplace : public ::testing::TestWithParam<holder> {};

TEST_P(WindowsReplace, OldFileStaysIntactWhenTheReplacementFails) {
  const holder& c = GetParam();
  temp_folder t;
  const std::string target = t / "sounds.ini";
  fs::write_all(target, "old");
  if (c.attributes) {
    ASSERT_TRUE(SetFileAttributesW(wide(target).c_str(), c.attributes));
  }
  HANDLE other = INVALID_HANDLE_VALUE;
  if (c.share != no_handle) {
    other = CreateFileW(wide(target).c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
  }

  bool committed = false;
  {
    fs::replacement r(target);
    r.write("new");
    try {
      r.commit();
      committed = true;
    } catch (const fs::fs_error&) {
    }
  }
  if (other != INVALID_HANDLE_VALUE) CloseHandle(other);

  if (c.expected != outcome::either) {
    EXPECT_EQ(committed, c.expected == outcome::replaced);
  }
  EXPECT_EQ(bytes_of(target), committed ? "new" : "old");
  EXPECT_EQ(fs::list_names(t.path()), std::vector<std::string>{"sounds.ini"});
}

INSTANTIATE_TEST_SUITE_P(Holders, WindowsReplace, ::testing::ValuesIn(holders),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether this process may write to a file marked read-only: wine maps the attribute onto the
// Unix permission bits, which do not bind root.
bool read_only_binds(const temp_folder& t) {
  const std::wstring probe = wide(t / "probe");
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool binds = h == INVALID_HANDLE_VALUE;
  if (!binds) CloseHandle(h);
  SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(probe.c_str());
  return binds;
}

TEST(WindowsWrite, FileOpenWithoutWriteSharingIsNotTruncated) {
  temp_folder t;
  const std::string locked = t / "settings.set";
  fs::write_all(locked, "old");
  HANDLE other = CreateFileW(wide(locked).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_THROW(fs::write_all(locked, "new"), fs::fs_error);
  EXPECT_THROW(fs::remove_file(locked), fs::fs_error);
  CloseHandle(other);
  EXPECT_EQ(bytes_of(locked), "old");
}

// A read-only file is never written through (the log file is written so), but it is deleted or
// replaced as a whole: a sound copied from a CD is still the pack's.
TEST(WindowsWrite, ReadOnlyFileIsNotTruncatedButIsDeleted) {
  temp_folder t;
  if (!read_only_binds(t)) {
    // scripts/wine-test runs the tests as a user the permission bits bind, and says so.
    if (wintest::read_only_must_bind()) FAIL() << "read-only files are writable, though the tests run as an ordinary user";
    GTEST_SKIP() << "read-only files are writable here (wine run as root)";
  }
  const std::string ro = t / "readme.txt";
  fs::write_all(ro, "old");
  ASSERT_TRUE(SetFileAttributesW(wide(ro).c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THROW(fs::write_all(ro, "new"), fs::fs_error);
  EXPECT_EQ(bytes_of(ro), "old");
  EXPECT_NO_THROW(fs::remove_file(ro));
  EXPECT_EQ(fs::what(ro), fs::kind::none);
}

// A refusal that is no holder's (here: a folder where a file is asked for) is no held():
// the update pass fails it at once instead of waiting for it to be let go.
TEST(WindowsWrite, AFolderInTheWayIsNoHeldFile) {
  temp_folder t;
  fs::make_folder(t / "sounds.ini");
  try {
    fs::remove_file(t / "sounds.ini");
    ADD_FAILURE() << "a folder was deleted as a file";
  } catch (const fs::fs_error& e) {
    EXPECT_FALSE(e.held());
  }
  EXPECT_EQ(fs::what(t / "sounds.ini"), fs::kind::directory);
}

// Names that WSL, Cygwin or some unzip tools leave, which the plain form of a path would bend onto
// another file ("door.wav." onto "door.wav"): each is a file of its own through the whole layer,
// in a short folder and in one past MAX_PATH, and by a relative path too.
TEST(WindowsNames, TrailingDotsAndSpacesNameTheirOwnFiles) {
  temp_folder t;
  const std::string long_folder = t / std::string(120, 'a') + "\\" + std::string(120, 'b');
  fs::make_folder(t / std::string(120, 'a'));
  for (const std::string& folder : {t / "short", long_folder}) {
    SCOPED_TRACE(folder.size());
    fs::make_folder(folder);
    fs::write_all(folder + "\\door.wav", "pack door");
    fs::write_all(folder + "\\bell.wav", "pack bell");
    for (const char* odd : {"door.wav.", "bell.wav ", "door.wav..", "bell.wav. "}) {
      SCOPED_TRACE(odd);
      const std::string p = folder + "\\" + odd;
      fs::write_all(p, "odd");
      EXPECT_EQ(fs::what(p), fs::kind::file);
      EXPECT_EQ(fs::read_all(p), "odd");
      fs::set_modified(p, 1000);
      EXPECT_DOUBLE_EQ(fs::modified(p), 1000);
      {
        fs::replacement r(p);
        r.write("odd again");
        r.commit();
      }
      EXPECT_EQ(fs::read_all(p), "odd again");
      std::vector<std::string> names = fs::list_names(folder);
      std::sort(names.begin(), names.end());
      std::vector<std::string> want = {"bell.wav", "door.wav", odd};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(names, want);
      fs::remove_file(p);
      EXPECT_EQ(fs::read_all(folder + "\\door.wav"), "pack door");
      EXPECT_EQ(fs::read_all(folder + "\\bell.wav"), "pack bell");
      EXPECT_EQ(fs::list_names(folder).size(), 2u);
    }
  }
  // A folder name with a trailing dot is a folder of its own too.
  fs::make_folder(t / "Zarnith");
  fs::make_folder(t / "Zarnith.");
  fs::write_all(t / "Zarnith.\\a.wav", "x");
  EXPECT_EQ(fs::what(t / "Zarnith\\a.wav"), fs::kind::none);

  // Relative paths are taken from the working folder, with their names unbent as well.
  wchar_t old_cwd[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, old_cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(t / "short").c_str()));
  fs::write_all("door.wav.", "relative");
  EXPECT_EQ(fs::read_all("door.wav"), "pack door");
  EXPECT_EQ(fs::read_all(".\\sub\\..\\door.wav."), "relative");
  fs::remove_file("door.wav.");
  EXPECT_EQ(fs::what("door.wav"), fs::kind::file);
  EXPECT_EQ(fs::what(""), fs::kind::none) << "an empty path is no path, not the working folder";
  SetCurrentDirectoryW(old_cwd);
}

// Players move big folders to another drive and leave a link behind. The pack folder itself is
// followed through its link; a link below it is neither walked into nor listed, so nothing is
// ever deleted through it. The links are made with CreateSymbolicLinkW where the system can;
// wine cannot, and scripts/wine-test makes Unix ones instead, which wine shows as reparse points.
TEST(WindowsLinks, ALinkBelowAPackFolderIsNotListedAndThePackFolderLinkIsFollowed) {
  temp_folder t;
  std::string vip = t / "VIPMud";
  std::string drive = t / "drive";
  fs::make_folder(vip);
  fs::make_folder(drive);
  fs::make_folder(drive + "\\Zarnith");
  fs::write_all(drive + "\\Zarnith\\a.wav", "a");
  fs::make_folder(drive + "\\own");
  fs::write_all(drive + "\\own\\mine.wav", "mine");
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const auto link = [&](const std::string& at, const std::string& to) {
    return CreateSymbolicLinkW(wide(at).c_str(), wide(to).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) != 0 &&
           GetFileAttributesW(wide(at).c_str()) != INVALID_FILE_ATTRIBUTES;
  };
  if (link(vip + "\\Zarnith", drive + "\\Zarnith")) {
    ASSERT_TRUE(link(drive + "\\Zarnith\\own", drive + "\\own"));
    ASSERT_TRUE(link(drive + "\\Zarnith\\loop", drive + "\\Zarnith"));
  } else if (const wchar_t* prepared = _wgetenv(L"PACKSYNC_WINE_LINKS")) {
    vip = wintest::utf8(prepared) + "\\VIPMud";
    drive = wintest::utf8(prepared) + "\\drive";
  } else {
    GTEST_SKIP() << "this system makes no folder links";
  }

  EXPECT_EQ(fs::what_itself(vip + "\\Zarnith"), fs::kind::link);
  EXPECT_EQ(fs::what(vip + "\\Zarnith"), fs::kind::directory);
  EXPECT_EQ(fs::what_itself(drive + "\\Zarnith\\a.wav"), fs::kind::file);
  const auto listed = list_all(vip, vip + "\\Zarnith");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "Zarnith\\a.wav");
  EXPECT_THROW(fs::remove_file(vip + "\\Zarnith\\own"), fs::fs_error);
  EXPECT_THROW(fs::remove_file(vip + "\\Zarnith\\loop"), fs::fs_error);
  EXPECT_EQ(bytes_of(drive + "\\own\\mine.wav"), "mine");
  EXPECT_EQ(bytes_of(drive + "\\Zarnith\\a.wav"), "a");
}

// Every name the file system takes installs: the temporary file has a short name, and paths past
// MAX_PATH are taken in their long form.
TEST(WindowsWrite, LongNamesAndPathsPastMaxPathInstall) {
  temp_folder t;
  std::string folder = t.path();
  while (folder.size() < 250) {
    folder += "\\" + std::string(40, 'd');
    fs::make_folder(folder);
  }
  const std::string target = folder + "\\" + std::string(240, 'n') + ".wav";
  {
    fs::replacement r(target);
    r.write("new");
    const auto names = fs::list_names(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(fs::replacement::is_temporary_name(names[0])) << names[0];
    r.commit();
  }
  EXPECT_EQ(fs::list_names(folder), std::vector<std::string>{std::string(240, 'n') + ".wav"});
  EXPECT_EQ(fs::read_all(target), "new");
  fs::remove_file(target);
  EXPECT_TRUE(fs::list_names(folder).empty());
}

// The lock of a VIPMud folder is a file in %TEMP%. A clean-up of the temporary folder (Storage
// Sense, a cleaner) must not be able to delete it while a run holds it: a second run would then
// make a fresh lock file and take that one.
TEST(WindowsLock, TheLockFileCannotBeDeletedWhileHeld) {
  temp_folder t;
  const std::string vip = t / "VIPMud";
  fs::make_folder(vip);
  fs::make_folder(t / "temp");
  // A temporary folder of the test's own, so that the only lock file in it is this one.
  wintest::scoped_env tmp(L"TMP", t / "temp");
  wintest::scoped_env temp(L"TEMP", t / "temp");

  auto lock = fs::folder_lock::take(vip);
  ASSERT_TRUE(lock);
  const auto names = fs::list_names(t / "temp");
  ASSERT_EQ(names.size(), 1u);
  const std::wstring lock_file = wide(t / "temp\\" + names[0]);
  EXPECT_FALSE(DeleteFileW(lock_file.c_str())) << "the held lock file was deleted";
  EXPECT_TRUE(on_disk(lock_file));
  EXPECT_FALSE(fs::folder_lock::take(vip)) << "a second run got the lock";

  lock.reset();
  EXPECT_TRUE(DeleteFileW(lock_file.c_str())) << "the lock file stays held after the run";
  EXPECT_TRUE(fs::folder_lock::take(vip));
}

}  // namespace
}  // namespace packsync
