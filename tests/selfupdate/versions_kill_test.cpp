// The program's folder through the real launcher (its POSIX stand-in, packsync-start) and the real
// install of a new version (install_driver), both run as processes of their own and killed or
// failed at each of their file operations in turn by a preloaded shim (file_op_shim.cpp). The
// versions are the stand-in standin.cpp, which confirms itself as the program does, or crashes
// first. After each case the next start leaves one whole version that starts, and every file that
// is not packsync's is byte for byte as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/minisign_keys.h"
#include "tests/support/scratch.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using files = std::map<std::string, std::string>;
using env = std::vector<std::pair<std::string, std::string>>;
using packsync::testing::slurp;
using packsync::testing::spill;

const files foreign = {{"vipmud.exe", "the player's VIPMud"},
                       {"bass.dll", "VIPMud's sound library"},
                       {"folder.txt", "/games/VIPMud"},
                       {"Setup_NVDA.exe", "a screen reader's setup"}};

// A launcher of a release that changes it: the real one, with bytes of its own after its end.
const std::string& new_launcher() {
  static const std::string bytes = slurp(PACKSYNC_LAUNCHER) + "1.2's launcher";
  return bytes;
}

const files& version_files(const std::string& version) {
  static const std::map<std::string, files> all = [] {
    const std::string entry = slurp(PACKSYNC_STANDIN);
    return std::map<std::string, files>{
        {"1.2", {{"packsync.so", entry}, {"program.dll", "program 1.2"}, {"packsync-start", new_launcher()}}},
        {"0.9", {{"packsync.so", entry}, {"program.dll", "program 0.9"}}},
        {"1.0", {{"packsync.so", entry}, {"program.dll", "program 1.0"}, {"old.dll", "only 1.0 has it"}}},
        {"1.1", {{"packsync.so", entry}, {"program.dll", std::string(200000, 'n') + "program 1.1"}, {"new.dll", "only 1.1"}}},
    };
  }();
  return all.at(version);
}

// Exit status, or 128 + the signal that ended it.
int run(const std::vector<std::string>& argv, const env& added) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : added) vars.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& x : a) args.push_back(x.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Versions : public ::testing::Test {
 protected:
  void SetUp() override { zip = make_zip("1.1"); }

  // The program's folder as 1.0's release left it, with the player's files beside it.
  void lay_out(const std::vector<std::string>& versions = {"1.0"}, const std::string& pointer = "1.0\n") {
    stdfs::remove_all(root);
    stdfs::create_directories(root / "app");
    stdfs::copy_file(PACKSYNC_LAUNCHER, root / "packsync-start");
    for (const auto& v : versions) {
      stdfs::create_directories(root / "app" / v);
      for (const auto& [name, bytes] : version_files(v)) spill(root / "app" / v / name, bytes);
    }
    spill(root / "app" / "current", pointer);
    for (const auto& [name, bytes] : foreign) spill(root / name, bytes);
    stdfs::remove(notes);
  }

  // A release's zip, made by the script that makes the real one.
  std::string make_zip(const std::string& version) {
    const stdfs::path folder = work.path / ("build-" + version) / "packsync";
    stdfs::create_directories(folder / "app" / version);
    spill(folder / "packsync.exe", "launcher");
    spill(folder / "app" / "current", version + "\n");
    for (const auto& [name, bytes] : version_files(version)) spill(folder / "app" / version / name, bytes);
    stdfs::create_directories(work.path / "build");
    spill(work.path / "build" / "Read me.txt", "read me\n");
    const stdfs::path out = work.path / ("packsync-" + version + "-windows-x64.zip");
    packsync::testing::run_quietly(std::string("/usr/bin/python3 '") + PACKSYNC_SOURCE_ROOT +
                                   "/scripts/lib/release_zip.py' '" + folder.string() + "' '" +
                                   (work.path / "build" / "Read me.txt").string() + "' 1700000000 '" + out.string() + "'");
    return out.string();
  }

  env shim(long at, const std::string& what) const {
    return {{"LD_PRELOAD", PACKSYNC_SHIM}, {"PACKSYNC_SHIM_ROOT", root.string()}, {"PACKSYNC_SHIM_AT", std::to_string(at)},
            {"PACKSYNC_SHIM_DO", what}};
  }
  env with(env a, const env& b) const {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  env standin(const std::string& crash = "") const {
    env e = {{"PACKSYNC_STANDIN_NOTES", notes.string()}};
    if (!crash.empty()) e.emplace_back("PACKSYNC_STANDIN_CRASH", crash);
    return e;
  }

  int install(const env& e = {}) const {
    return run({PACKSYNC_INSTALL_DRIVER, root.string(), "1.0", "1.1", zip}, e);
  }
  // 1.0 to 1.2, a release that changes the launcher.
  int install_new_launcher() {
    if (zip_12.empty()) zip_12 = make_zip("1.2");
    return run({PACKSYNC_INSTALL_DRIVER, root.string(), "1.0", "1.2", zip_12}, {});
  }
  int start(const env& e) const { return run({(root / "packsync-start").string()}, e); }
  // The start that the update makes of a release that carries its own launcher.
  int start_own(const std::string& version, const env& e) const {
    // (an unpacked file has no mode that runs it, which only POSIX asks for)
    const stdfs::path own = root / "app" / version / "packsync-start";
    stdfs::permissions(own, stdfs::perms::owner_exec, stdfs::perm_options::add);
    return run({own.string()}, e);
  }

  // How many file operations a run makes when nothing stops it (the folder laid out again after).
  long operations(const std::function<int(const env&)>& what, const env& e) {
    const stdfs::path count = work.path / "count";
    stdfs::remove(count);
    what(with(e, {{"LD_PRELOAD", PACKSYNC_SHIM}, {"PACKSYNC_SHIM_ROOT", root.string()},
                  {"PACKSYNC_SHIM_COUNT", count.string()}}));
    return std::stol(slurp(count));
  }

  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    if (!stdfs::exists(notes)) return out;
    std::string all = slurp(notes);
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

  // The next start, clean (`crash`: a version that still crashes): one whole version runs, the
  // pointer names it alone once it has confirmed itself, nothing of ours is left half-made, and
  // the player's files are as they were. Returns the version.
  std::string next_start_is_whole(const std::string& what, const std::string& crash = "") {
    SCOPED_TRACE(what);
    const size_t before = runs().size();
    int status = start(standin(crash));
    // A crashing version on trial ends its start; the one after it goes back.
    if (status != 0 && !crash.empty()) status = start(standin(crash));
    EXPECT_EQ(status, 0) << what;
    const auto r = runs();
    if (r.size() <= before) {
      ADD_FAILURE() << what << ": no version ran";
      return "";
    }
    const std::string version = r.back().substr(0, r.back().find(' '));
    EXPECT_NE(version, crash);
    files in_version;
    for (const auto& e : stdfs::directory_iterator(root / "app" / version))
      in_version[e.path().filename().string()] = slurp(e.path());
    EXPECT_EQ(in_version, version_files(version)) << what << ": version " << version << " is not whole";
    EXPECT_EQ(slurp(root / "app" / "current"), version + "\n") << what;
    files others;
    std::set<std::string> ours;
    for (const auto& e : stdfs::directory_iterator(root)) {
      const std::string name = e.path().filename().string();
      if (name == "app" || name == "packsync-start")
        ours.insert(name);
      else
        others[name] = e.is_regular_file() ? slurp(e.path()) : "(not a file)";
    }
    EXPECT_EQ(others, foreign) << what << ": the player's files";
    // The launcher there is whole: the old one, or the new one once its release has said so.
    const std::string launcher = slurp(root / "packsync-start");
    EXPECT_TRUE(launcher == slurp(PACKSYNC_LAUNCHER) || (launcher == new_launcher() && stdfs::exists(root / "app" / "1.2")))
        << what << ": the launcher is " << launcher.size() << " bytes";
    for (const auto& e : stdfs::directory_iterator(root / "app")) {
      const std::string name = e.path().filename().string();
      if (name == "previous-packsync-start") {
        EXPECT_TRUE(slurp(e.path()) == slurp(PACKSYNC_LAUNCHER)) << what << ": the old launcher kept is not whole";
        continue;
      }
      EXPECT_TRUE(name == "current" || (e.is_directory() && version_files_known(name))) << what << ": left in app/: " << name;
    }
    return version;
  }

  static bool version_files_known(const std::string& name) {
    return name == "0.9" || name == "1.0" || name == "1.1" || name == "1.2";
  }

  packsync::testing::temp_folder work{"versions"};
  stdfs::path root = work.path / "packsync";
  stdfs::path notes = work.path / "ran";
  std::string zip, zip_12;
};

TEST_F(Versions, an_update_killed_at_any_file_operation_leaves_one_whole_version_that_starts) {
  lay_out();
  const long n = operations([&](const env& e) { return install(e); }, {});
  ASSERT_GT(n, 10);
  std::set<std::string> seen;
  for (long at = 1; at <= n; ++at) {
    lay_out();
    EXPECT_EQ(install(shim(at, "kill")), 128 + SIGKILL) << at;
    seen.insert(next_start_is_whole("killed at operation " + std::to_string(at)));
  }
  // The kills fell on both sides of the pointer's write.
  EXPECT_EQ(seen, (std::set<std::string>{"1.0", "1.1"}));
}

TEST_F(Versions, an_update_whose_file_operations_fail_once_or_for_good_or_fill_the_disk_leaves_one_whole_version) {
  lay_out();
  const long n = operations([&](const env& e) { return install(e); }, {});
  for (const char* what : {"fail", "fail-on", "full"})
    for (long at = 1; at <= n; ++at) {
      lay_out();
      const int status = install(shim(at, what));
      EXPECT_TRUE(status == 0 || status == 1 || status == 2) << what << " at " << at << ": " << status;
      const std::string version = next_start_is_whole(std::string(what) + " at operation " + std::to_string(at));
      // Only an update that said so put the new version on trial.
      if (status != 0) {
        EXPECT_EQ(version, "1.0") << what << " at " << at;
      }
      if (std::string(what) == "full" && status != 0) {
        EXPECT_EQ(status, 2) << "a full disk is said as such, at " << at;
      }
    }
}

TEST_F(Versions, a_new_version_that_crashes_before_its_first_run_ends_is_gone_back_from_and_said_once) {
  const auto crashed_once = [&] {
    lay_out();
    ASSERT_EQ(install(), 0);
    EXPECT_EQ(slurp(root / "app" / "current"), "1.0 try 1.1 0\n");
    ASSERT_NE(start(standin("1.1")), 0);
    EXPECT_EQ(slurp(root / "app" / "current"), "1.0 try 1.1 1\n");
  };
  crashed_once();
  EXPECT_EQ(start(standin("1.1")), 0);
  EXPECT_EQ(start(standin("1.1")), 0);
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.1", "1.0 rolled back", "1.0"}));
  // The one gone back to is kept with the new one, for the next offer to replace.
  EXPECT_TRUE(stdfs::exists(root / "app" / "1.1" / "packsync.so"));

  // The start that goes back, killed or failed at each of its file operations.
  crashed_once();
  const long n = operations([&](const env& e) { return start(e); }, standin("1.1"));
  ASSERT_GT(n, 3);
  for (const char* what : {"kill", "fail", "fail-on"})
    for (long at = 1; at <= n; ++at) {
      crashed_once();
      stdfs::remove(notes);
      start(with(shim(at, what), standin("1.1")));
      EXPECT_EQ(next_start_is_whole(std::string(what) + " going back, at " + std::to_string(at), "1.1"), "1.0");
      int said = 0;
      for (const auto& r : runs()) said += r.ends_with("rolled back");
      EXPECT_LE(said, 1) << what << " at " << at;
    }
}

TEST_F(Versions, a_new_version_that_cannot_even_be_loaded_is_gone_back_from_in_the_same_start) {
  lay_out();
  ASSERT_EQ(install(), 0);
  // whole by name, but no library the system can load: a damaged disk, a half-scanned file
  spill(root / "app" / "1.1" / "packsync.so", "not a library");
  EXPECT_EQ(start(standin()), 0);
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.0 rolled back"}));
  EXPECT_EQ(slurp(root / "app" / "current"), "1.0\n");
  // and with nothing loadable at all, the launcher says so and ends
  spill(root / "app" / "1.0" / "packsync.so", "not a library either");
  EXPECT_EQ(start(standin()), 1);
}

TEST_F(Versions, the_first_start_of_a_new_version_killed_or_failed_anywhere_and_its_confirmation_keep_two_versions) {
  lay_out({"0.9", "1.0"});
  ASSERT_EQ(install(), 0);
  EXPECT_EQ(start(standin()), 0);
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.1"}));
  EXPECT_EQ(slurp(root / "app" / "current"), "1.1\n");
  // Confirmed: the two newest stay, and only they.
  std::set<std::string> kept;
  for (const auto& e : stdfs::directory_iterator(root / "app")) kept.insert(e.path().filename().string());
  EXPECT_EQ(kept, (std::set<std::string>{"1.0", "1.1", "current"}));

  lay_out({"0.9", "1.0"});
  ASSERT_EQ(install(), 0);
  const long n = operations([&](const env& e) { return start(e); }, standin());
  for (const char* what : {"kill", "fail", "fail-on"})
    for (long at = 1; at <= n; ++at) {
      lay_out({"0.9", "1.0"});
      ASSERT_EQ(install(), 0);
      start(with(shim(at, what), standin()));
      next_start_is_whole(std::string(what) + " in the first start, at " + std::to_string(at));
    }
}

TEST_F(Versions, a_release_that_changes_the_launcher_replaces_it_only_after_the_new_one_has_run_its_version) {
  const auto launcher = [&] { return slurp(root / "packsync-start"); };
  // As the update starts it: through its own launcher, which then replaces the old one, kept
  // until a start through the new one in its place has confirmed its version.
  lay_out();
  ASSERT_EQ(install_new_launcher(), 0);
  EXPECT_TRUE(launcher() == slurp(PACKSYNC_LAUNCHER)) << "the install itself changes no launcher";
  EXPECT_EQ(start_own("1.2", standin()), 0);
  EXPECT_TRUE(launcher() == new_launcher()) << "the launcher did not change";
  EXPECT_TRUE(slurp(root / "app" / "previous-packsync-start") == slurp(PACKSYNC_LAUNCHER)) << "the old one not kept";
  EXPECT_EQ(next_start_is_whole("through the new launcher"), "1.2");
  EXPECT_FALSE(stdfs::exists(root / "app" / "previous-packsync-start"));
  EXPECT_EQ(runs(), (std::vector<std::string>{"1.2", "1.2"}));

  struct other_case {
    const char* what;
    std::function<void()> before;  // after the install
    std::function<int()> first;    // the new version's first start
  };
  const std::vector<other_case> others = {
      // the player's start after an update cut off before it started the new version
      {"started through the old launcher", [] {}, [&] { return start(standin()); }},
      // a new launcher that does not even run: it never takes the old one's place
      {"whose launcher cannot run", [&] { spill(root / "app" / "1.2" / "packsync-start", "not a program"); },
       [&] { return start_own("1.2", standin()); }},
      // a new version that crashes under its own launcher is gone back from, the launcher kept
      {"that crashes", [] {}, [&] { return start_own("1.2", standin("1.2")); }},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.what);
    lay_out();
    ASSERT_EQ(install_new_launcher(), 0);
    c.before();
    c.first();
    // (the version's files as its release had them again, for the checks of the next start)
    spill(root / "app" / "1.2" / "packsync-start", new_launcher());
    const std::string crash = std::string(c.what) == "that crashes" ? "1.2" : "";
    EXPECT_EQ(next_start_is_whole(c.what, crash), crash.empty() ? "1.2" : "1.0");
    EXPECT_TRUE(launcher() == slurp(PACKSYNC_LAUNCHER)) << "the launcher changed";
    EXPECT_FALSE(stdfs::exists(root / "app" / "previous-packsync-start"));
  }

  // The first start under the new launcher killed or failed at each file operation, the
  // launcher's change among them: the folder always has a launcher that starts a whole version.
  lay_out();
  ASSERT_EQ(install_new_launcher(), 0);
  const long n = operations([&](const env& e) { return start_own("1.2", e); }, standin());
  ASSERT_GT(n, 10);
  std::set<std::string> launchers;
  for (const char* what : {"kill", "fail", "fail-on"})
    for (long at = 1; at <= n; ++at) {
      lay_out();
      ASSERT_EQ(install_new_launcher(), 0);
      start_own("1.2", with(shim(at, what), standin()));
      launchers.insert(launcher() == new_launcher() ? "new" : "old");
      next_start_is_whole(std::string(what) + " in the first start under the new launcher, at " + std::to_string(at));
    }
  // The cuts fell on both sides of the launcher's rename.
  EXPECT_EQ(launchers, (std::set<std::string>{"old", "new"}));
}

TEST_F(Versions, an_empty_nul_filled_half_written_or_missing_pointer_is_not_trusted) {
  for (const std::string& pointer : {std::string(), std::string(16, '\0'), std::string("1.0 try 1."), std::string("-")}) {
    SCOPED_TRACE(pointer.empty() || pointer[0] != '-' ? "pointer " + std::to_string(pointer.size()) + " bytes" : "none");
    // The newer of the two versions runs on trial; one that crashes is gone back from.
    lay_out({"1.0", "1.1"}, pointer);
    if (pointer == "-") stdfs::remove(root / "app" / "current");
    EXPECT_EQ(next_start_is_whole("crashing", "1.1"), "1.0");
    lay_out({"1.0", "1.1"}, pointer);
    if (pointer == "-") stdfs::remove(root / "app" / "current");
    EXPECT_EQ(next_start_is_whole("starting"), "1.1");
  }
}

TEST_F(Versions, a_disk_without_room_for_the_new_version_is_told_before_anything_is_written) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const stdfs::path disk = work.path / "disk";
  stdfs::create_directories(disk);
  if (mount("packsync-test", disk.c_str(), "tmpfs", 0, "size=34m") != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  root = disk / "packsync";
  lay_out();
  // Less room than the new version and the margin kept free.
  spill(disk / "filler", std::string(2u << 20, 'f'));
  EXPECT_EQ(install(), 2);
  EXPECT_EQ(next_start_is_whole("no room"), "1.0");
  EXPECT_EQ(slurp(disk / "filler").size(), 2u << 20);
  umount(disk.c_str());
}

}  // namespace
