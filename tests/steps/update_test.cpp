// The update pass against real folders and, for downloads, a real HTTPS pack server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "updater/steps/change.h"
#include "updater/steps/compare.h"
#include "updater/steps/packlist.h"
#include "updater/fs/fs.h"
#include "updater/steps/progress.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;
using lines = std::vector<std::string>;

// A scratch folder `base` holding the VIPMud folder `base/vip`, so that an entry escaping the
// VIPMud folder would still land somewhere the test can see.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("packsync-update-") + info->test_suite_name() + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    base_ = stdfs::temp_directory_path() / name;
    stdfs::remove_all(base_);
    stdfs::create_directories(base_ / "vip");
    st_.folder = vip();
    // Nothing listens on port 1: a download that is tried fails to connect, is tried again, and
    // fails once the server has been silent for longer than this.
    st_.settings.pack_list_url = "https://127.0.0.1:1/soundpacklist.php";
    st_.settings.retry.first_wait = std::chrono::milliseconds(50);
    st_.settings.retry.silence_limit = std::chrono::milliseconds(400);
  }
  void TearDown() override { stdfs::remove_all(base_); }

  std::string vip() const { return (base_ / "vip").string(); }
  stdfs::path at(const std::string& rel) const { return base_ / "vip" / rel; }
  void put(const std::string& rel, const std::string& bytes) {
    stdfs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << bytes;
  }
  std::string read(const std::string& rel) const { return fs::read_all(at(rel).string()); }

  // Every path below `base` with the content of each file, to show that nothing changed.
  std::map<std::string, std::string> tree() const {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(base_)) {
      const std::string rel = stdfs::relative(e.path(), base_).string();
      out[rel] = e.is_directory() ? "<dir>" : fs::read_all(e.path().string());
    }
    return out;
  }

  lines run(change_list files) {
    st_.files = std::move(files);
    update_pack(st_);
    EXPECT_EQ(st_.prg.read().value, progress::done);
    EXPECT_FALSE(st_.prg.read().failed);
    return st_.log;
  }

  stdfs::path base_;
  run_state st_;
};

using LocalActions = Folders;

TEST_F(LocalActions, EmptyListFinishesAtOnceWithoutLines) { EXPECT_EQ(run({}), lines{}); }

TEST_F(LocalActions, DirectoryIsMadeOnlyWhereNothingIs) {
  stdfs::create_directories(at("sounds"));
  put("taken", "a file");
  const lines log = run({
      {"Zarnith", directory_stamp, "directory"},
      {"sounds", directory_stamp, "directory"},
      {"taken", directory_stamp, "directory"},
      {"deep/er", directory_stamp, "directory"},
      {"Zarnith/ships", directory_stamp, "directory"},
  });
  EXPECT_EQ(log, (lines{"Success! Create directory Zarnith", "Error! Could not create directory deep/er",
                        "Success! Create directory Zarnith/ships"}));
  EXPECT_TRUE(stdfs::is_directory(at("Zarnith/ships")));
  EXPECT_EQ(read("taken"), "a file");
  EXPECT_FALSE(stdfs::exists(at("deep")));
}

TEST_F(LocalActions, DeleteRemovesFilesAndEmptyFoldersAndKeepsFoldersThatHoldSomething) {
  put("sounds/Zarnith/old.wav", "old");
  put("sounds/Zarnith/keep.wav", "keep");
  stdfs::create_directories(at("Zarnith/empty"));
  put("Zarnith/file", "a file, not a folder");
  const lines log = run({
      {"sounds\\Zarnith\\old.wav", 1.0, "delete"},
      {"sounds\\Zarnith\\gone.wav", 1.0, "delete"},
      {"Zarnith\\file", directory_stamp, "delete"},
      {"sounds\\Zarnith", directory_stamp, "delete"},
      {"Zarnith\\empty", directory_stamp, "delete"},
      {"Zarnith\\empty", directory_stamp, "delete"},
  });
  // a folder's deletion never takes a file that came to stand in its place
  EXPECT_EQ(log, (lines{"Success! Delete sounds\\Zarnith\\old.wav", "Error! Unable to delete sounds\\Zarnith\\gone.wav",
                        "Error! Unable to delete Zarnith\\file",
                        "Kept directory, as there are still files in it that aren't part of the pack: sounds\\Zarnith",
                        "Success! Delete Zarnith\\empty", "Error! Unable to delete Zarnith\\empty"}));
  EXPECT_FALSE(stdfs::exists(at("sounds/Zarnith/old.wav")));
  EXPECT_EQ(read("sounds/Zarnith/keep.wav"), "keep");
  EXPECT_FALSE(stdfs::exists(at("Zarnith/empty")));
  EXPECT_EQ(read("Zarnith/file"), "a file, not a folder");
}

TEST_F(LocalActions, OtherKindsAreSkippedSilently) {
  EXPECT_EQ(run({{"a", 1.0, "Create"}, {"b", directory_stamp, "mkdir"}, {"c", directory_stamp, "directory"}}),
            lines{"Success! Create directory c"});
  EXPECT_FALSE(stdfs::exists(at("a")));
  EXPECT_FALSE(stdfs::exists(at("b")));
}

TEST_F(LocalActions, StopBeforeThePassDoesNothing) {
  st_.stop = 1;
  st_.files = {{"a", directory_stamp, "directory"}, {"b", directory_stamp, "directory"}};
  update_pack(st_);
  EXPECT_EQ(st_.log, lines{});
  EXPECT_FALSE(stdfs::exists(at("a")));
  EXPECT_NE(st_.prg.read().value, progress::done);
}

TEST_F(LocalActions, FolderWhereThePackHasAFileStaysAndFails) {
  stdfs::create_directories(at("Zarnith/a.wav/inner"));
  put("Zarnith/a.wav/inner/x", "x");
  const auto before = tree();
  EXPECT_EQ(run({{"Zarnith/a.wav", 1.7e9, "create"}, {"Zarnith/a.wav", 1.7e9, "update"}}),
            (lines{"Error! Couldn't update Zarnith/a.wav", "Error! Couldn't update Zarnith/a.wav"}));
  EXPECT_EQ(tree(), before);
}

TEST_F(LocalActions, FailedConnectionLeavesTheFileAndCreatesNothing) {
  put("sounds/a.wav", "old content");
  const lines log = run({{"sounds/a.wav", 2e9, "update"}, {"sounds/new.wav", 2e9, "create"}});
  EXPECT_EQ(log, (lines{"Error! Couldn't update sounds/a.wav", "Error! Couldn't update sounds/new.wav"}));
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                        {"vip", "<dir>"}, {"vip/sounds", "<dir>"}, {"vip/sounds/a.wav", "old content"}}));
}

TEST(Progress, DividesFirstThenTruncates) { EXPECT_EQ(percent(29, 50), 57); }

// Downloads from the test server; files it does not know are served from base/pack.
class Downloads : public Folders {
 protected:
  void SetUp() override {
    Folders::SetUp();
    stdfs::create_directories(base_ / "pack");
    server_.serve_folder((base_ / "pack").string());
    st_.settings.pack_list_url = server_.url("/soundpacklist.php");
    st_.settings.ca_bundle = server_.ca_file();
    st_.settings.partials_folder = (base_ / "kept").string();
    // this server answers: only a long silence would end the pass
    st_.settings.retry.silence_limit = std::chrono::seconds(10);
  }
  void publish(const std::string& rel, const std::string& bytes) {
    const stdfs::path p = base_ / "pack" / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::vector<std::string> files_asked() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.file.value_or("<none>"));
    return out;
  }

  test::https_server& server_ = test::https_server::get();
};

// Bytes that a text-mode write or a truncated transfer would spoil, over several chunks.
std::string sound_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7) % 256);
  return out.replace(0, 4, "\r\n\x1a\0");
}

TEST_F(Downloads, WritesEveryFileByteForByteOverAFewConnections) {
  put("readme.txt", std::string(200000, 'o'));  // longer than its replacement
  put("sounds/stale.wav", "stale");
  change_list files = {{"sounds", directory_stamp, "directory"}, {"sounds/Zarnith", directory_stamp, "directory"}};
  lines expected = {"Success! Create directory sounds/Zarnith"};
  for (unsigned i = 0; i < 12; ++i) {
    const std::string rel = "sounds/Zarnith/s" + std::to_string(i) + ".wav";
    publish(rel, sound_bytes(1000 + i * 9000, i));
    files.push_back({rel, 1.7e9, "create"});
    expected.push_back("Success! Update " + rel);
  }
  publish("readme.txt", "new readme\n");
  files.push_back({"readme.txt", 1.7e9, "update"});
  expected.push_back("Success! Update readme.txt");
  files.push_back({"sounds\\stale.wav", 1.0, "delete"});
  expected.push_back("Success! Delete sounds\\stale.wav");

  EXPECT_EQ(run(files), expected);
  for (unsigned i = 0; i < 12; ++i)
    EXPECT_EQ(read("sounds/Zarnith/s" + std::to_string(i) + ".wav"), sound_bytes(1000 + i * 9000, i)) << i;
  EXPECT_EQ(read("readme.txt"), "new readme\n");
  // The test server speaks HTTP/1.1 only: one download per connection, at most four of them.
  EXPECT_LE(server_.connections(), 4);
  EXPECT_EQ(files_asked().size(), 13u);
  // Nothing else, and in particular no temporary file, is left in the folder.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::recursive_directory_iterator(at(""))) ++n;
  EXPECT_EQ(n, 2u + 12u + 1u);
}

TEST_F(Downloads, ProgressIsTheShareOfEntriesDoneAndNeverGoesBack) {
  // What the gauge shows while each request is being answered.
  std::mutex lock;
  std::vector<int> seen;
  server_.route("/soundpacklist.php", [&](const test::request_record&) {
    std::lock_guard g(lock);
    seen.push_back(st_.prg.read().value);
    return test::reply{.body = "x"};
  });
  change_list files;
  // Appended rather than "f" + ...: GCC 12 at -O2 warns falsely (-Wrestrict) about the inlined
  // insert of operator+(const char*, std::string&&).
  for (std::size_t i = 0; i < 50; ++i) files.push_back({std::string("f").append(std::to_string(i)), 1.0, "create"});
  run(files);
  std::lock_guard g(lock);
  ASSERT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // Asked for the last file, at least the first one is done, and the gauge never shows 100 early.
  EXPECT_GE(seen.back(), 2);
  EXPECT_LT(seen.back(), 100);
}

TEST_F(Downloads, RefusedOrBrokenDownloadLeavesTheOldFile) {
  const std::string body = sound_bytes(50000, 3);
  // A status is the server's answer; a connection dropped every time is tried as often as the
  // policy counts tries that reached the server.
  const std::size_t tries = static_cast<std::size_t>(st_.settings.retry.counted_tries);
  const struct {
    const char* name;
    test::reply answer;
    std::size_t asked;
  } cases[] = {
      {"not found", {.status = 404, .body = "no such file"}, 1},
      {"server fault", {.status = 500, .body = "oops"}, 1},
      {"dropped mid-body", {.body = body, .drop_at = 20000}, tries},
      {"dropped mid-body, chunked", {.body = body, .content_length = false, .drop_at = 20000}, tries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put("sounds/a.wav", "old content");
    server_.route("/soundpacklist.php", "sounds/a.wav", c.answer);
    server_.route("/soundpacklist.php", "sounds/new.wav", c.answer);
    st_.log.clear();
    EXPECT_EQ(run({{"sounds/a.wav", 1.7e9, "update"}, {"sounds/new.wav", 1.7e9, "create"}}),
              (lines{"Error! Couldn't update sounds/a.wav", "Error! Couldn't update sounds/new.wav"}));
    auto asked = files_asked();
    std::sort(asked.begin(), asked.end());
    std::vector<std::string> expected(c.asked, "sounds/a.wav");
    expected.resize(2 * c.asked, "sounds/new.wav");
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(tree(), (std::map<std::string, std::string>{
                          {"pack", "<dir>"}, {"vip", "<dir>"}, {"vip/sounds", "<dir>"}, {"vip/sounds/a.wav", "old content"}}));
    server_.reset();
    server_.serve_folder((base_ / "pack").string());
  }
}

// Downloads run side by side, but each entry still meets the folder as a one-by-one pass would
// have left it: a later entry for the same place, or for a folder above a file still arriving,
// waits for that download (the server holds each body back long enough to show it).
TEST_F(Downloads, LaterEntriesForTheSamePlaceWaitForTheDownload) {
  const struct {
    const char* name;
    change_list files;
    lines log;
    std::map<std::string, std::string> after;
  } cases[] = {
      {"a folder entry where a file is being fetched",
       {{"x.wav", 1.7e9, "create"}, {"x.wav", directory_stamp, "directory"}},
       {"Success! Update x.wav"},
       {{"vip/x.wav", "new x.wav"}, {"vip/y.wav", "old y"}}},
      {"the folder of a file being fetched, made after it",
       {{"d/a.wav", 1.7e9, "create"}, {"d", directory_stamp, "directory"}},
       {"Error! Couldn't update d/a.wav", "Success! Create directory d"},
       {{"vip/d", "<dir>"}, {"vip/y.wav", "old y"}}},
      // never fetched and then deleted in one run, whatever the spelling
      {"a deletion of a file being fetched",
       {{"y.wav", 1.7e9, "update"}, {"y.wav", 1.0, "delete"}},
       {"Success! Update y.wav", "Error! Unable to delete y.wav"},
       {{"vip/y.wav", "new y.wav"}}},
      {"a deletion of a folder just made",
       {{"e", directory_stamp, "directory"}, {"e", directory_stamp, "delete"}},
       {"Success! Create directory e", "Error! Unable to delete e"},
       {{"vip/e", "<dir>"}, {"vip/y.wav", "old y"}}},
      {"the same file twice",
       {{"z.wav", 1.7e9, "create"}, {"z.wav", 1.7e9, "update"}},
       {"Success! Update z.wav", "Success! Update z.wav"},
       {{"vip/z.wav", "new z.wav"}, {"vip/y.wav", "old y"}}},
  };
  server_.route("/soundpacklist.php", [](const test::request_record& r) {
    return test::reply{.body = "new " + r.file.value_or(""), .stall_at = 0, .stall = std::chrono::milliseconds(150)};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(at(""));
    stdfs::create_directories(at(""));
    put("y.wav", "old y");
    st_.log.clear();
    EXPECT_EQ(run(c.files), c.log);
    auto after = c.after;
    after["vip"] = "<dir>";
    after["pack"] = "<dir>";
    EXPECT_EQ(tree(), after);
  }
}

// The pack list as a host's Windows script writes it, with a path named twice and a name with a
// line break in it: each file is fetched once under its one spelling and never deleted, and each
// refused entry has its one Error! line, on one line.
TEST_F(Downloads, EverySpellingOfAFileIsFetchedOnceAndNeverDeleted) {
  publish("Zarnith/door.wav", "new door");
  publish("Zarnith/ships/horn.wav", "new horn");
  publish("Zarnith/bell.wav", "new bell");
  put("Zarnith/bell.wav", "old bell");
  stdfs::last_write_time(at("Zarnith/bell.wav"), stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
  put("Zarnith/stale.wav", "stale");
  const auto list = parse_pack_list(R"([["Zarnith","directory"],["Zarnith\\door.wav",1.7e9],)"
                                    R"([".\\Zarnith\\ships","directory"],["Zarnith//ships/./horn.wav",1.7e9],)"
                                    R"(["Zarnith/./bell.wav",1.7e9],["Zarnith\\bell.wav",1.8e9],)"
                                    R"(["Zarnith/x\r\nSuccess! Delete readme.txt",1.7e9]])");
  ASSERT_TRUE(list);
  st_.files = *list;
  load_local(st_);
  ASSERT_EQ(st_.prg.read().value, progress::done);
  EXPECT_EQ(run(st_.files), (lines{"Success! Update Zarnith/door.wav", "Success! Create directory Zarnith/ships",
                                   "Success! Update Zarnith/ships/horn.wav", "Success! Update Zarnith/bell.wav",
                                   "Error! Couldn't update Zarnith/bell.wav",
                                   "Error! Couldn't update Zarnith/x<0x0D><0x0A>Success! Delete readme.txt",
                                   "Success! Delete Zarnith\\stale.wav"}));
  EXPECT_EQ(read("Zarnith/door.wav"), "new door");
  EXPECT_EQ(read("Zarnith/ships/horn.wav"), "new horn");
  EXPECT_EQ(read("Zarnith/bell.wav"), "new bell");
  EXPECT_FALSE(stdfs::exists(at("Zarnith/stale.wav")));
  // Nothing asked for the refused names, each file once (the downloads run side by side, so in
  // any order).
  auto asked = files_asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"Zarnith/bell.wav", "Zarnith/door.wav", "Zarnith/ships/horn.wav"}));
}

// An empty folder in a file's place (an older list's folder entry made it) gives way to the file;
// one that holds something, or a link to a folder, is the player's and stays.
TEST_F(Downloads, AnEmptyFolderInAFilesPlaceGivesWayToIt) {
  publish("Zarnith/a.wav", "new a");
  publish("Zarnith/b.wav", "new b");
  publish("Zarnith/c.wav", "new c");
  stdfs::create_directories(at("Zarnith/a.wav"));
  stdfs::create_directories(at("Zarnith/b.wav"));
  put("Zarnith/b.wav/mine.txt", "mine");
  stdfs::create_directories(base_ / "elsewhere");
  stdfs::create_directory_symlink(base_ / "elsewhere", at("Zarnith/c.wav"));
  EXPECT_EQ(run({{"Zarnith/a.wav", 1.7e9, "create"}, {"Zarnith/b.wav", 1.7e9, "create"}, {"Zarnith/c.wav", 1.7e9, "create"}}),
            (lines{"Success! Update Zarnith/a.wav", "Error! Couldn't update Zarnith/b.wav", "Error! Couldn't update Zarnith/c.wav"}));
  EXPECT_EQ(read("Zarnith/a.wav"), "new a");
  EXPECT_EQ(read("Zarnith/b.wav/mine.txt"), "mine");
  EXPECT_TRUE(stdfs::is_symlink(at("Zarnith/c.wav")));
  EXPECT_TRUE(stdfs::is_directory(base_ / "elsewhere"));
  EXPECT_EQ(files_asked(), std::vector<std::string>{"Zarnith/a.wav"});
}

TEST_F(Downloads, MissingTargetFolderFailsAfterTheDownload) {
  publish("sounds/Zarnith/a.wav", "content");
  EXPECT_EQ(run({{"sounds/Zarnith/a.wav", 1.7e9, "create"}}), lines{"Error! Couldn't update sounds/Zarnith/a.wav"});
  EXPECT_EQ(files_asked(), std::vector<std::string>{"sounds/Zarnith/a.wav"});
  EXPECT_FALSE(stdfs::exists(at("sounds")));
}

TEST_F(Downloads, PathsLeavingTheFolderAreNeitherAskedForNorApplied) {
  // What each form would reach if it were simply joined to the VIPMud folder: the file outside
  // it, or (a drive letter or leading separator read as a name on this system) one inside it.
  put("../x", "outside");
  put("x", "inside x");
  put("a/keep", "a");
  put("etc/x", "etc x");
  put("C:x", "drive-relative x");
  put("C:/x", "drive x");
  const auto before = tree();
  const std::string forms[] = {"../x", "a/../../x", "a\\..\\x", "..", "a/..", "/etc/x", "\\x", "C:x", "C:\\x", ""};
  const struct {
    const char* kind;
    const char* failure;
  } kinds[] = {
      {"create", "Error! Couldn't update "},
      {"update", "Error! Couldn't update "},
      {"directory", "Error! Could not create directory "},
      {"delete", "Error! Unable to delete "},
  };
  for (const auto& k : kinds) {
    for (const auto& path : forms) {
      SCOPED_TRACE(std::string(k.kind) + " " + path);
      st_.log.clear();
      const stamp s = std::string(k.kind) == "directory" ? stamp(directory_stamp) : stamp(1.7e9);
      EXPECT_EQ(run({{path, s, k.kind}}), lines{k.failure + path});
      EXPECT_TRUE(server_.requests().empty());
      EXPECT_EQ(tree(), before);
    }
  }
}

TEST_F(Downloads, OddCharactersReachTheServerAndTheDiskUnchanged) {
  const std::string path = "sounds/Zarnith/\xC3\xA9t\xC3\xA9 ship & co #1 +50% ~x.wav";
  stdfs::create_directories(at("sounds/Zarnith"));
  server_.route("/soundpacklist.php", path, {.body = "odd"});
  EXPECT_EQ(run({{path, 1.7e9, "create"}}), lines{"Success! Update " + path});
  EXPECT_EQ(files_asked(), std::vector<std::string>{path});
  EXPECT_EQ(read(path), "odd");
}

TEST_F(Downloads, FileTimeIsTheStampRoundedUpSoTheNextComparisonFindsNothing) {
  const change_list pack = {
      {"sounds", directory_stamp, "directory"},
      {"sounds/Zarnith", directory_stamp, "directory"},
      {"sounds/Zarnith/fraction.wav", 1700000000.25, "create"},
      {"sounds/Zarnith/whole.wav", 1600000000.0, "create"},
      {"readme.txt", 1700000000.999, "update"},
  };
  publish("sounds/Zarnith/fraction.wav", "f");
  publish("sounds/Zarnith/whole.wav", "w");
  publish("readme.txt", "r");
  put("readme.txt", "older");
  ASSERT_EQ(run(pack).size(), 5u);
  for (const auto& e : pack) {
    const auto* t = std::get_if<double>(&e.stamp);
    if (!t) continue;
    SCOPED_TRACE(e.path);
    const double local = fs::modified(at(e.path).string());
    EXPECT_GE(local, *t);
    EXPECT_EQ(local, std::ceil(*t));
  }
  EXPECT_EQ(reconcile(pack, local_listing(vip()), false), change_list{});
}

TEST_F(Downloads, NonNumericStampLeavesTheTimeAsWritten) {
  publish("readme.txt", "r");
  put("written before", "");
  EXPECT_EQ(run({{"readme.txt", std::string("soon"), "create"}}), lines{"Success! Update readme.txt"});
  EXPECT_GE(fs::modified(at("readme.txt").string()), fs::modified(at("written before").string()));
}

}  // namespace

namespace {

// A FAT file system mounted through FUSE for one test; FAT keeps file times in 2-second steps.
class fat_mount {
 public:
  explicit fat_mount(const stdfs::path& base) : image_(base / "fat.img"), folder_(base / "fat") {
    if (!sh("(command -v mkfs.fat && command -v fusefat && test -w /dev/fuse)")) return;
    stdfs::create_directories(folder_);
    mounted_ = sh("(truncate -s 8M '" + image_.string() + "' && mkfs.fat '" + image_.string() + "' && timeout 20 fusefat -o rw+ '" +
                  image_.string() + "' '" + folder_.string() + "')");
  }
  ~fat_mount() {
    if (mounted_) sh("timeout 20 fusermount -u '" + folder_.string() + "'");
  }
  bool mounted() const { return mounted_; }
  // Some FUSE FAT drivers set the current time instead when the access time is left alone.
  bool takes_times() const {
    const std::string probe = folder() + "\\probe";
    fs::write_all(probe, "");
    fs::set_modified(probe, 1700000000.0);
    const bool ok = fs::modified(probe) == 1700000000.0;
    fs::remove_file(probe);
    return ok;
  }
  std::string folder() const { return folder_.string(); }

 private:
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  stdfs::path image_, folder_;
  bool mounted_ = false;
};

TEST_F(Downloads, OnTwoSecondTimesTheFileStillCountsAsUpToDate) {
  fat_mount fat(base_);
  if (!fat.mounted()) GTEST_SKIP() << "needs mkfs.fat, fusefat and /dev/fuse";
  if (!fat.takes_times()) GTEST_SKIP() << "this FAT driver does not keep a set modification time";
  st_.folder = fat.folder();
  // 1700000001 is odd: FAT stores it as 1700000000, below the stamp.
  const change_list pack = {{"readme.txt", 1700000000.5, "create"}, {"sounds.ini", 1700000002.0, "create"}};
  publish("readme.txt", "r");
  publish("sounds.ini", "s");
  EXPECT_EQ(run(pack), (lines{"Success! Update readme.txt", "Success! Update sounds.ini"}));
  EXPECT_EQ(fs::modified(fat.folder() + "\\readme.txt"), 1700000002.0);
  EXPECT_EQ(fs::modified(fat.folder() + "\\sounds.ini"), 1700000002.0);
  EXPECT_EQ(reconcile(pack, local_listing(fat.folder()), false), change_list{});
}

}  // namespace
