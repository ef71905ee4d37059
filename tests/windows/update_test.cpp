// The pack list, the comparison and the update pass on Windows, over canned server responses:
// non-ASCII paths end up under their real names, nothing outside the VIPMud folder is touched,
// and files that Windows holds on to keep their old content.
#include <windows.h>

#include <gtest/gtest.h>

#include <share.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http_fake.h"
#include "support.h"
#include "updater/steps/compare.h"
#include "updater/fs/fs.h"
#include "updater/steps/logfile.h"
#include "updater/steps/packlist.h"
#include "updater/steps/update.h"

namespace packsync {
namespace {

using wintest::bytes_of;
using wintest::temp_folder;
using wintest::wide;

const std::string list_url = "https://pack.test/soundpacklist.php";

// This program started again with PACKSYNC_HOLD set is the other program of the held-file test:
// it opens the file PACKSYNC_HOLD names the way the C runtime opens files (sharing reading and
// writing, not deletion, as a player's sound program or a scanner does), says so by making the
// file PACKSYNC_HOLD_READY, holds it for PACKSYNC_HOLD_MS milliseconds and ends.
const bool holder_done = [] {
  const wchar_t* path = _wgetenv(L"PACKSYNC_HOLD");
  if (!path) return false;
  FILE* held = _wfsopen(path, L"rb", _SH_DENYNO);
  if (!held) ExitProcess(2);
  if (FILE* ready = _wfopen(_wgetenv(L"PACKSYNC_HOLD_READY"), L"wb")) std::fclose(ready);
  Sleep(static_cast<DWORD>(_wtoi(_wgetenv(L"PACKSYNC_HOLD_MS"))));
  std::fclose(held);
  ExitProcess(0);
}();

// Another program holding `path` open for `ms`, started as this test program in holder mode;
// ended (if still running) when the object goes.
class holder {
 public:
  holder(const std::string& path, const std::string& ready, DWORD ms) {
    wintest::scoped_env a(L"PACKSYNC_HOLD", path), b(L"PACKSYNC_HOLD_READY", ready),
        c(L"PACKSYNC_HOLD_MS", std::to_string(ms));
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) return;
    for (int i = 0; i < 1000 && GetFileAttributesW(wide(ready).c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
    started_ = GetFileAttributesW(wide(ready).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  ~holder() {
    if (!pi_.hProcess) return;
    TerminateProcess(pi_.hProcess, 0);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
  }
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  bool started() const { return started_; }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

class WindowsUpdate : public ::testing::Test {
 protected:
  WindowsUpdate() : vip(t / "Vip Mud \xC3\xA9") {
    http_fake::reset();
    fs::make_folder(vip);
    st.folder = vip;
    st.settings.pack_list_url = list_url;
    // A URL nobody set up cannot be reached: its download is tried again until this silence.
    st.settings.retry.first_wait = std::chrono::milliseconds(50);
    st.settings.retry.silence_limit = std::chrono::milliseconds(300);
  }
  ~WindowsUpdate() override { http_fake::reset(); }

  void serve_file(const std::string& path, std::string body) { http_fake::serve(file_url(list_url, path), http_fake::ok(std::move(body))); }

  temp_folder t;
  std::string vip;
  run_state st;
};

TEST_F(WindowsUpdate, WholeRunPutsNonAsciiFilesInPlace) {
  // "Zarnith/♪ Glocke/é.wav"
  const std::string dir = "Zarnith/\xE2\x99\xAA Glocke";
  const std::string file = dir + "/\xC3\xA9.wav";
  http_fake::serve(list_url, http_fake::ok("[[\"Zarnith\",\"directory\"],[\"" + dir + "\",\"directory\"],[\"" + file +
                                       "\",1700000000.25],[\"sounds.ini\",1700000000]]"));
  serve_file(file, "RIFF\r\n\x1A" + std::string(1, '\0') + "data");
  serve_file("sounds.ini", "[sounds]\r\n");
  fs::make_folder(vip + "\\Zarnith");
  fs::write_all(vip + "\\Zarnith\\old.wav", "old");

  get_files(st);
  ASSERT_EQ(st.prg.read().value, progress::done) << st.prg.read().text;
  load_local(st);
  ASSERT_EQ(st.prg.read().value, progress::done) << st.prg.read().text;
  update_pack(st);
  ASSERT_EQ(st.prg.read().value, progress::done);

  EXPECT_EQ(st.log, (std::vector<std::string>{"Success! Create directory " + dir, "Success! Update " + file,
                                              "Success! Update sounds.ini", "Success! Delete Zarnith\\old.wav"}));
  const std::wstring on_disk = wide(vip) + L"\\Zarnith\\\u266a Glocke\\\u00e9.wav";
  ASSERT_NE(GetFileAttributesW(on_disk.c_str()), INVALID_FILE_ATTRIBUTES);
  // Raw bytes: CR, LF, ^Z and NUL as the server sent them.
  EXPECT_EQ(bytes_of(vip + "\\" + file), "RIFF\r\n\x1A" + std::string(1, '\0') + "data");
  EXPECT_EQ(bytes_of(vip + "\\sounds.ini"), "[sounds]\r\n");
  EXPECT_GE(fs::modified(vip + "\\" + file), 1700000000.25);
  EXPECT_FALSE(fs::exists(vip + "\\Zarnith\\old.wav"));
  const auto asked = http_fake::requests();
  EXPECT_NE(std::find(asked.begin(), asked.end(), list_url + "?file=Zarnith%2F%E2%99%AA%20Glocke%2F%C3%A9.wav"),
            asked.end());

  // A second run finds everything up to date.
  st.files.clear();
  get_files(st);
  load_local(st);
  EXPECT_TRUE(st.files.empty());
}

// Every form of path that Windows would take outside the VIPMud folder, for every kind.
TEST_F(WindowsUpdate, PathsLeadingOutsideTheFolderAreRefused) {
  const std::string victim = t / "x.wav";
  fs::write_all(victim, "keep");
  std::string victim_slashes = victim;
  std::replace(victim_slashes.begin(), victim_slashes.end(), '\\', '/');
  const std::string paths[] = {
      victim,                   // C:\...\x.wav
      victim_slashes,           // C:/.../x.wav
      victim.substr(0, 2) + "x.wav",  // C:x.wav, relative to the drive's current folder
      "\\\\server\\share\\x.wav",
      "//server/share/x.wav",
      "\\\\?\\" + victim,
      "\\x.wav",
      "..\\x.wav",
      "../x.wav",
      "/../x.wav",
      "\\..\\x.wav",
      "Zarnith\\..\\..\\x.wav",
      "Zarnith/../../x.wav",
      "..",
  };
  const std::pair<const char*, const char*> kinds[] = {{"create", "Error! Couldn't update "},
                                                       {"update", "Error! Couldn't update "},
                                                       {"directory", "Error! Could not create directory "},
                                                       {"delete", "Error! Unable to delete "}};
  for (const std::string& p : paths) {
    for (const auto& [kind, failure] : kinds) {
      SCOPED_TRACE(p + " " + kind);
      serve_file(p, "evil");
      st.files = {{p, kind == std::string("directory") ? stamp(directory_stamp) : stamp(1.0), kind}};
      st.log.clear();
      update_pack(st);
      EXPECT_EQ(st.log, std::vector<std::string>{failure + p});
      EXPECT_EQ(bytes_of(victim), "keep");
      std::vector<std::string> around = fs::list_names(t.path());
      std::sort(around.begin(), around.end());
      EXPECT_EQ(around, (std::vector<std::string>{"Vip Mud \xC3\xA9", "x.wav"}));
      EXPECT_TRUE(fs::list_names(vip).empty());
    }
  }
  EXPECT_TRUE(http_fake::requests().empty());
}

// Whether this process may write to a file marked read-only (wine as root may).
bool read_only_binds(const std::string& probe_path) {
  fs::write_all(probe_path, "");
  SetFileAttributesW(wide(probe_path).c_str(), FILE_ATTRIBUTE_READONLY);
  HANDLE h = CreateFileW(wide(probe_path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  const bool binds = h == INVALID_HANDLE_VALUE;
  if (!binds) CloseHandle(h);
  SetFileAttributesW(wide(probe_path).c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(wide(probe_path).c_str());
  return binds;
}

// A sound file that another program has open is either replaced as a whole or left exactly as
// it was, with its failure line. One marked read-only (copied from a CD, or out of an archive that
// keeps the attribute) is the pack's all the same: replaced or deleted at once, with no wait for a
// holder that is not there.
TEST_F(WindowsUpdate, FilesWindowsHoldsOnToKeepTheirOldContentOnFailure) {
  fs::make_folder(vip + "\\Zarnith");
  const std::string open_file = "Zarnith/playing.wav";
  const std::string read_only = "Zarnith/locked.wav";
  for (const std::string& p : {open_file, read_only}) {
    fs::write_all(vip + "\\" + p, "old");
    serve_file(p, "new");
  }
  ASSERT_TRUE(SetFileAttributesW(wide(vip + "\\" + read_only).c_str(), FILE_ATTRIBUTE_READONLY));
  // As a player's sound program holds a file: reading, sharing only reading.
  HANDLE other = CreateFileW(wide(vip + "\\" + open_file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);

  // The read-only file first: the held one's waits are longer than the silence after which the
  // fake server counts as gone.
  st.files = {{read_only, 2e9, "update"}, {open_file, 2e9, "update"}, {open_file, 2e9, "delete"}};
  update_pack(st);
  CloseHandle(other);

  EXPECT_EQ(st.log, (std::vector<std::string>{"Success! Update " + read_only, "Error! Couldn't update " + open_file,
                                              "Error! Unable to delete " + open_file}));
  EXPECT_EQ(bytes_of(vip + "\\" + open_file), "old");
  EXPECT_EQ(bytes_of(vip + "\\" + read_only), "new");
  std::vector<std::string> names = fs::list_names(vip + "\\Zarnith");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"locked.wav", "playing.wav"})) << "a temporary file was left behind";

  if (!read_only_binds(t / "probe")) {
    // scripts/wine-test runs the tests as a user the permission bits bind, and says so.
    if (wintest::read_only_must_bind()) FAIL() << "read-only files are writable, though the tests run as an ordinary user";
    GTEST_SKIP() << "read-only files are writable here (wine run as root)";
  }
  fs::write_all(vip + "\\Zarnith\\gone.wav", "old");
  ASSERT_TRUE(SetFileAttributesW(wide(vip + "\\Zarnith\\gone.wav").c_str(), FILE_ATTRIBUTE_READONLY));
  st.files = {{"Zarnith\\gone.wav", 1.0, "delete"}};
  st.log.clear();
  const auto started = std::chrono::steady_clock::now();
  update_pack(st);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "waited as for a held file";
  EXPECT_EQ(st.log, std::vector<std::string>{"Success! Delete Zarnith\\gone.wav"});
  EXPECT_FALSE(fs::exists(vip + "\\Zarnith\\gone.wav"));
}

// Names that Windows bends: a pack name that it cannot hold fails on its own, with nothing
// fetched and nothing touched, and a local file that WSL, Cygwin or an unzip tool left with such a
// name ("door.wav.", "bell.wav ") is deleted by its exact name, never through the pack's own file.
TEST_F(WindowsUpdate, NamesWindowsCannotHoldTouchNoOtherFile) {
  fs::make_folder(vip + "\\Zarnith");
  for (const char* name : {"door.wav", "bell.wav", "con.wav"}) fs::write_all(vip + "\\Zarnith\\" + name, "pack");
  const std::string bad[] = {"Zarnith/door.wav.", "Zarnith/bell.wav ", "Zarnith/con", "Zarnith/CON.wav", "Zarnith/lpt1",
                             "Zarnith/a:b.wav",   "Zarnith/what?.wav", "Zarnith/x\x01y.wav", "Zarnith/dir./a.wav"};
  st.files.clear();
  for (const std::string& p : bad) {
    serve_file(p, "evil");
    st.files.push_back({p, 2e9, "create"});
  }
  st.files.push_back({"Zarnith/new dir.", directory_stamp, "directory"});
  update_pack(st);
  std::vector<std::string> want;
  // each on one line: a control character is shown as its code
  for (const std::string& p : bad) want.push_back("Error! Couldn't update " + (p == "Zarnith/x\x01y.wav" ? "Zarnith/x<0x01>y.wav" : p));
  want.push_back("Error! Could not create directory Zarnith/new dir.");
  EXPECT_EQ(st.log, want);
  EXPECT_TRUE(http_fake::requests().empty());
  std::vector<std::string> names = fs::list_names(vip + "\\Zarnith");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bell.wav", "con.wav", "door.wav"}));

  // The local odd names, as the listing finds them: deleted by their own names.
  fs::write_all(vip + "\\Zarnith\\door.wav.", "odd");
  fs::write_all(vip + "\\Zarnith\\bell.wav ", "odd");
  http_fake::serve(list_url, http_fake::ok("[[\"Zarnith\",\"directory\"],[\"Zarnith/door.wav\",1],[\"Zarnith/bell.wav\",1],"
                                           "[\"Zarnith/con.wav\",1]]"));
  st.files.clear();
  st.log.clear();
  get_files(st);
  load_local(st);
  std::vector<std::string> rows;
  for (const entry& e : st.files) rows.push_back(e.kind + " " + e.path);
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"delete Zarnith\\bell.wav ", "delete Zarnith\\door.wav."}));
  update_pack(st);
  std::sort(st.log.begin(), st.log.end());
  EXPECT_EQ(st.log, (std::vector<std::string>{"Success! Delete Zarnith\\bell.wav ", "Success! Delete Zarnith\\door.wav."}));
  names = fs::list_names(vip + "\\Zarnith");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bell.wav", "con.wav", "door.wav"}));
  for (const char* name : {"door.wav", "bell.wav"}) EXPECT_EQ(bytes_of(vip + "\\Zarnith\\" + name), "pack");
}

// prefix, the number, suffix (GCC 12 warns wrongly of overlapping copies in "s" + std::to_string(i))
std::string numbered(const char* prefix, int n, const char* suffix) {
  std::string out = prefix;
  out += std::to_string(n);
  out += suffix;
  return out;
}

// A file another program holds open for a moment is replaced or deleted once it is let go, while
// the other files go on; one held for the whole run fails as before, its old content intact and
// no temporary file left, and every other file is installed.
TEST_F(WindowsUpdate, AFileHeldByAnotherProgramIsWaitedForAFewSeconds) {
  const struct {
    const char* name;
    const char* kind;
    DWORD hold_ms;
    bool succeeds;
  } cases[] = {
      {"replaced, held 0.5 s", "update", 500, true},
      {"deleted, held 0.5 s", "delete", 500, true},
      {"replaced, held all run", "update", 60000, false},
      {"deleted, held all run", "delete", 60000, false},
  };
  const std::string held = "Zarnith/playing.wav";
  std::string old = "RIFF old\r\n";
  old.push_back('\0');
  old += "sound";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_folder tc;
    run_state s;
    s.folder = tc / "vip";
    s.settings.pack_list_url = list_url;
    fs::make_folder(*s.folder);
    fs::make_folder(*s.folder + "\\Zarnith");
    fs::write_all(*s.folder + "\\" + held, old);
    serve_file(held, "new sound");
    s.files = {{held, 2e9, c.kind}};
    const bool update = c.kind == std::string("update");
    std::string first = c.succeeds ? (update ? "Success! Update " : "Success! Delete ")
                                   : (update ? "Error! Couldn't update " : "Error! Unable to delete ");
    first += held;
    std::vector<std::string> expected = {first};
    std::vector<std::string> names = {"playing.wav"};
    for (int i = 0; i < 20; ++i) {
      names.push_back(numbered("s", 10 + i, ".wav"));
      const std::string other = "Zarnith/" + names.back();
      serve_file(other, numbered("sound ", i, ""));
      s.files.push_back({other, 2e9, "create"});
      expected.push_back("Success! Update " + other);
    }
    if (c.succeeds && c.kind == std::string("delete")) names.erase(names.begin());
    std::sort(names.begin(), names.end());

    holder other(*s.folder + "\\" + held, tc / "ready", c.hold_ms);
    ASSERT_TRUE(other.started());
    const auto began = std::chrono::steady_clock::now();
    update_pack(s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("[ figures  ] %s: the pass took %.2f s\n", c.name, took);

    EXPECT_EQ(s.prg.read().value, progress::done);
    EXPECT_EQ(s.log, expected);
    std::vector<std::string> found = fs::list_names(*s.folder + "\\Zarnith");
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names) << "a temporary file was left behind, or a file is missing";
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(bytes_of(*s.folder + "\\Zarnith\\" + numbered("s", 10 + i, ".wav")), numbered("sound ", i, ""));
    if (!c.succeeds) {
      EXPECT_EQ(bytes_of(*s.folder + "\\" + held), old);
      // a few seconds, not the whole hold
      EXPECT_LT(took, 10.0);
    } else if (update) {
      EXPECT_EQ(bytes_of(*s.folder + "\\" + held), "new sound");
    }
  }
}

// Close while the pass waits for a held file: it ends at once, the held file keeps its old content
// and no temporary file stays.
TEST_F(WindowsUpdate, CloseDuringTheWaitForAHeldFileEndsThePassAtOnce) {
  const std::string held = "Zarnith/playing.wav";
  fs::make_folder(vip + "\\Zarnith");
  fs::write_all(vip + "\\" + held, "old");
  serve_file(held, "new");
  st.files = {{held, 2e9, "update"}};
  holder other(vip + "\\" + held, t / "ready", 60000);
  ASSERT_TRUE(other.started());
  std::thread pass([&] { update_pack(st); });
  Sleep(500);
  const auto closed = std::chrono::steady_clock::now();
  st.stop = 1;
  pass.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(500));
  EXPECT_NE(st.prg.read().value, progress::done);
  EXPECT_TRUE(st.log.empty());
  EXPECT_EQ(bytes_of(vip + "\\" + held), "old");
  EXPECT_EQ(fs::list_names(vip + "\\Zarnith"), std::vector<std::string>{"playing.wav"});
}

}  // namespace
}  // namespace packsync
