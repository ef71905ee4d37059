// The local comparison over real scratch VIPMud folders, and the pairing rule on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/scratch.h"
#include "updater/steps/compare.h"
#include "updater/fs/fs.h"
#include "updater/steps/state.h"
#include "updater/steps/logfile.h"
#include "updater/steps/update.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;

constexpr double t = 1'600'000'000;
const std::string dir = "directory";
const char* const unreadable = "I couldn't read your sound pack folder. Please check that you can open it, then try again.";

class Compare : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path;
    stdfs::create_directories(base_ / "VipMud");
    st_.folder = (base_ / "VipMud").string();
  }

  stdfs::path at(const std::string& rel) const { return base_ / "VipMud" / rel; }
  void folder(const std::string& rel) { stdfs::create_directories(at(rel)); }
  void file(const std::string& rel, double time) {
    stdfs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel)) << rel;
    fs::set_modified(at(rel).string(), time);
  }

  change_list run(change_list files) {
    st_.files = std::move(files);
    load_local(st_);
    const auto r = st_.prg.read();
    EXPECT_FALSE(r.failed) << r.text;
    EXPECT_EQ(r.value, progress::done);
    return st_.files;
  }

  packsync::testing::temp_folder scratch_{"compare"};
  stdfs::path base_;
  run_state st_;
};

TEST_F(Compare, NothingLocalLeavesThePackListAsItIs) {
  file("other.txt", t);  // not part of the pack
  file("Sounds2/x.wav", t);
  const change_list pack = {{"Zarnith", dir, dir}, {"Zarnith/a.wav", t, "create"}};
  EXPECT_EQ(run(pack), pack);
}

TEST_F(Compare, LocalFileAgainstPackTime) {
  const struct {
    double pack;
    change_list left;
  } cases[] = {
      {t + 1, {{"Zarnith/a.wav", t + 1, "update"}}},
      {t + 0.25, {{"Zarnith/a.wav", t + 0.25, "update"}}},
      {t, {}},
      {t - 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack);
    stdfs::remove_all(at("Zarnith"));
    file("Zarnith/a.wav", t);
    EXPECT_EQ(run({{"Zarnith", dir, dir}, {"Zarnith/a.wav", c.pack, "create"}}), c.left);
  }
}

// One pack against one local copy with a bit of everything; the result is what the update pass
// and the exclusion list get to see.
TEST_F(Compare, PendingChangesThenDeletionsInListingOrder) {
  file("Zarnith/a.wav", t);
  file("Zarnith/odd", t);           // a file where the pack has a folder
  file("Zarnith/soon.wav", t);      // the pack's stamp for it is no time
  folder("sounds/Zarnith/ships");   // a folder where the pack has a folder
  folder("sounds/Zarnith/clash");   // a folder where the pack has a file
  file("sounds/Zarnith/old.wav", t);
  file("sounds/elsewhere.wav", t);  // below sounds, outside the pack's folders
  file("readme.txt", t);
  file("settings.set", t);
  file("character.mud", t);  // not one of the pack's root files

  const change_list pack = {
      {"Zarnith", dir, dir},
      {"Zarnith/a.wav", t + 5, "create"},
      {"Zarnith/odd", dir, dir},
      {"Zarnith/soon.wav", "soon", "create"},
      {"Zarnith/new.wav", t, "create"},
      {"sounds/Zarnith/ships", dir, dir},
      {"sounds/Zarnith/clash", t, "create"},
      {"sounds/Zarnith/new", dir, dir},
      {"readme.txt", t - 10, "create"},
      {"sounds.ini", t, "create"},
  };
  const change_list expected = {
      {"Zarnith/a.wav", t + 5, "update"},
      {"Zarnith/new.wav", t, "create"},
      {"sounds/Zarnith/clash", t, "create"},  // stays, for the pass to fail on the folder
      {"sounds/Zarnith/new", dir, dir},
      {"sounds.ini", t, "create"},
      {"sounds\\Zarnith\\old.wav", t, "delete"},
      {"settings.set", t, "delete"},
      // folders after everything in them, deepest first
      {"sounds\\Zarnith", dir, "delete"},
      {"sounds", dir, "delete"},
  };
  EXPECT_EQ(run(pack), expected);
}

// Players move big folders to another drive and leave a link behind: the VIPMud folder and the
// pack folders are followed through their links. Below them a link leads somewhere that is not
// the pack's (the player's own files, a loop): it is not listed, so nothing is deleted through it.
TEST_F(Compare, LinksBelowThePackFoldersAreLeftAloneAndTheFoldersThemselvesFollowed) {
  const stdfs::path drive = base_ / "other drive";
  stdfs::create_directories(drive / "Zarnith" / "sub");
  stdfs::create_directories(drive / "own" / "deep");
  std::ofstream(drive / "own" / "mine.wav") << "mine";
  std::ofstream(drive / "own" / "deep" / "keep.txt") << "keep";
  stdfs::create_directory_symlink(drive / "Zarnith", at("Zarnith"));
  stdfs::create_directory_symlink(drive / "own", at("Zarnith/sub/own"));   // to the player's files
  stdfs::create_directory_symlink(at("Zarnith"), at("Zarnith/sub/loop"));  // a loop
  stdfs::create_symlink(drive / "own" / "mine.wav", at("Zarnith/alias.wav"));
  stdfs::create_symlink(drive / "nowhere", at("Zarnith/dangling"));
  file("Zarnith/sub/old.wav", t);
  stdfs::create_directories(drive / "sz");
  stdfs::create_directory(at("sounds"));
  stdfs::create_directory_symlink(drive / "sz", at("sounds/Zarnith"));
  std::ofstream(drive / "sz" / "x.wav") << "x";
  fs::set_modified((drive / "sz" / "x.wav").string(), t);
  // and the VIPMud folder itself reached through a link
  stdfs::create_directory_symlink(at(""), base_ / "VipMud link");
  st_.folder = (base_ / "VipMud link").string();

  const change_list pack = {{"Zarnith", dir, dir}, {"Zarnith/sub", dir, dir}, {"sounds/Zarnith/x.wav", t, "create"}};
  const change_list expected = {
      {"Zarnith\\sub\\old.wav", t, "delete"},
      {"sounds\\Zarnith", dir, "delete"},
      {"sounds", dir, "delete"},
  };
  EXPECT_EQ(run(pack), expected);

  // The update pass then deletes what the comparison found and nothing behind the links; a pack
  // folder's link is a folder to the player, and it stays, as does the folder that holds it.
  update_pack(st_);
  const std::string kept = "Kept directory, as there are still files in it that aren't part of the pack: ";
  EXPECT_EQ(st_.log, (std::vector<std::string>{"Success! Delete Zarnith\\sub\\old.wav", kept + "sounds\\Zarnith",
                                               kept + "sounds"}));
  EXPECT_TRUE(stdfs::is_symlink(at("sounds/Zarnith")));
  EXPECT_TRUE(stdfs::exists(drive / "own" / "mine.wav"));
  EXPECT_TRUE(stdfs::exists(drive / "own" / "deep" / "keep.txt"));
  EXPECT_TRUE(stdfs::is_symlink(at("Zarnith/alias.wav")));
  EXPECT_TRUE(stdfs::is_symlink(at("Zarnith/sub/loop")));
  EXPECT_TRUE(stdfs::exists(drive / "sz" / "x.wav"));
}

// A download cut off by kill -9 leaves its temporary file. The next run removes every one of ours,
// wherever it is, without a row for it; look-alikes of the player's own stay as they are.
TEST_F(Compare, TemporaryFilesOfAKilledRunGoWithoutARow) {
  const char* const ours[] = {"Zarnith/sub/~ps00c0ffee.tmp", "sounds/Zarnith/~ps12345678.tmp", "~psdeadbeef.tmp",
                              "settings.set.packsync-4242-3.tmp", "Zarnith/sub/a.wav.packsync-77-0.tmp"};
  for (const char* f : ours) file(f, t);
  file("Zarnith/sub/a.wav", t);
  file("~psdeadbeef.tmp.txt", t);  // the player's, in the VIPMud folder, which is not looked at
  file("Zarnith/~PSDEADBEEF.TMP", t);
  folder("Zarnith/~ps0000000a.tmp");  // a folder is never ours
  const change_list pack = {{"Zarnith", dir, dir}, {"Zarnith/sub", dir, dir}, {"Zarnith/sub/a.wav", t, "create"},
                            {"sounds", dir, dir}, {"sounds/Zarnith", dir, dir}};
  std::vector<std::string> deleted;
  for (const auto& e : run(pack)) deleted.push_back(e.path);
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"Zarnith\\~PSDEADBEEF.TMP", "Zarnith\\~ps0000000a.tmp"}));
  for (const char* f : ours) EXPECT_FALSE(stdfs::exists(at(f))) << f;
  EXPECT_TRUE(stdfs::exists(at("~psdeadbeef.tmp.txt")));
  EXPECT_TRUE(stdfs::exists(at("Zarnith/sub/a.wav")));
}

TEST_F(Compare, EveryRootFileAndFixedFolderIsLookedAt) {
  const char* roots[] = {
      "sounds.ini", "Zarnith.set", "ZarnithBufferlist.txt", "readme.txt",
      "renamethisto(character.mud to easy fix install the sound pack, see the read me for more information).mud",
      "settings.set"};
  for (const char* r : roots) file(r, t);
  folder("Zarnith");
  folder("sounds/Zarnith");
  change_list expected;
  for (const char* r : roots) expected.push_back({r, t, "delete"});
  for (const char* f : {"sounds\\Zarnith", "Zarnith", "sounds"}) expected.push_back({f, dir, "delete"});
  EXPECT_EQ(run({}), expected);
}

// Every file the pack holds directly in the VIPMud folder is compared, whatever its name, so it is
// fetched once and not at every run; only the six fixed names are ever deleted there, since any
// other file beside them may be the player's.
TEST_F(Compare, RootFilesOfThePackAreComparedAndOnlyTheFixedOnesDeleted) {
  file("Zarnith Bufferlist.txt", t);  // the pack's, up to date
  file("News.txt", t - 5);            // the pack's, out of date
  file("dropped extra.txt", t);       // the pack's once, no longer in it
  file("character.mud", t);           // the player's
  file("settings.set", t);            // fixed, no longer in the pack
  const change_list pack = {
      {"Zarnith Bufferlist.txt", t, "create"}, {"News.txt", t, "create"},   {"New.txt", t, "create"},
      {"Zarnith", dir, dir},                   {"Zarnith/a.wav", t, "create"}, {"..", t, "create"},
  };
  const change_list expected = {
      {"News.txt", t, "update"}, {"New.txt", t, "create"}, {"Zarnith", dir, dir},
      {"Zarnith/a.wav", t, "create"}, {"..", t, "create"},  // refused by the update pass
      {"settings.set", t, "delete"},
  };
  EXPECT_EQ(run(pack), expected);
  EXPECT_EQ(root_names(pack, false),
            (std::vector<std::string>{
                "sounds.ini", "Zarnith.set", "ZarnithBufferlist.txt", "readme.txt",
                "renamethisto(character.mud to easy fix install the sound pack, see the read me for more information).mud",
                "settings.set", "Zarnith Bufferlist.txt", "News.txt", "New.txt"}));
  // Where letter case does not count, a fixed name or a folder spelled otherwise is not listed twice.
  const change_list spelled = {{"SOUNDS.INI", t, "create"}, {"zarnith", t, "create"}, {"news.TXT", t, "create"}};
  EXPECT_EQ(root_names(spelled, true).size(), 7u);
  EXPECT_EQ(root_names(spelled, false).size(), 9u);
}

// A folder that the pack dropped comes after everything in it, deepest first, so that the update
// pass finds it empty and deletes it; a folder that still holds something stays, with one line
// that is no error.
TEST_F(Compare, DroppedFoldersGoAfterTheirContentsAndAreDeletedWhenEmpty) {
  folder("sounds/Zarnith/ships");
  file("sounds/Zarnith/ships/horn.wav", t);
  file("sounds/Zarnith/ambience/deep/drip.wav", t);
  file("sounds/Zarnith/ambience/deep/deeper/echo.wav", t);
  file("sounds/Zarnith/ambience/wind.wav", t);
  file("sounds/Zarnith/kept/old.wav", t);
  const stdfs::path elsewhere = base_ / "elsewhere";
  stdfs::create_directories(elsewhere);
  std::ofstream(elsewhere / "mine.wav") << "mine";
  stdfs::create_directory_symlink(elsewhere, at("sounds/Zarnith/kept/link"));
  const change_list pack = {{"sounds", dir, dir}, {"sounds/Zarnith", dir, dir}, {"sounds/Zarnith/ships", dir, dir},
                            {"sounds/Zarnith/ships/horn.wav", t, "create"}};
  const change_list got = run(pack);
  // The file system's order among names stays; a folder never comes before anything below it.
  std::vector<std::string> order;
  for (const auto& e : got) order.push_back(e.path);
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{
                        "sounds\\Zarnith\\ambience", "sounds\\Zarnith\\ambience\\deep", "sounds\\Zarnith\\ambience\\deep\\deeper",
                        "sounds\\Zarnith\\ambience\\deep\\deeper\\echo.wav", "sounds\\Zarnith\\ambience\\deep\\drip.wav",
                        "sounds\\Zarnith\\ambience\\wind.wav", "sounds\\Zarnith\\kept", "sounds\\Zarnith\\kept\\old.wav"}));
  for (size_t i = 0; i < order.size(); ++i)
    for (size_t j = 0; j < i; ++j) EXPECT_FALSE(order[i].starts_with(order[j] + "\\")) << order[i] << " after " << order[j];
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].kind == "delete" && got[i].stamp == stamp(t), true) << order[i];
  EXPECT_EQ(st_.local_files, 5u);

  update_pack(st_);
  const std::string kept = "Kept directory, as there are still files in it that aren't part of the pack: ";
  std::vector<std::string> log(st_.log.end() - 4, st_.log.end());
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{kept + "sounds\\Zarnith\\kept", "Success! Delete sounds\\Zarnith\\ambience",
                                           "Success! Delete sounds\\Zarnith\\ambience\\deep",
                                           "Success! Delete sounds\\Zarnith\\ambience\\deep\\deeper"}));
  EXPECT_EQ(failure_count(st_.log), 0u);
  EXPECT_FALSE(stdfs::exists(at("sounds/Zarnith/ambience")));
  EXPECT_TRUE(stdfs::is_symlink(at("sounds/Zarnith/kept/link")));
  EXPECT_TRUE(stdfs::exists(elsewhere / "mine.wav"));
  EXPECT_TRUE(stdfs::exists(at("sounds/Zarnith/ships/horn.wav")));

  // The next run finds only the folder that holds the link, and keeps it again the same way.
  st_.log.clear();
  st_.prg.set(0);
  EXPECT_EQ(run(pack), (change_list{{"sounds\\Zarnith\\kept", dir, "delete"}}));
  update_pack(st_);
  EXPECT_EQ(st_.log, std::vector<std::string>{kept + "sounds\\Zarnith\\kept"});
}

TEST_F(Compare, FolderThatCannotBeListedEndsTheStepWithTheFailureText) {
  file("Zarnith/a.wav", t);
  folder("Zarnith/locked");
  file("Zarnith/locked/b.wav", t);
  stdfs::permissions(base_, stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  stdfs::permissions(at(""), stdfs::perms::owner_all | stdfs::perms::group_exec | stdfs::perms::others_exec);
  stdfs::permissions(at("Zarnith"), stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
  stdfs::permissions(at("Zarnith/locked"), stdfs::perms::none);
  // Permissions do not stop root, so as root the step runs in a child process that has given up
  // root for the nobody account.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        load_local(st_);
        const auto r = st_.prg.read();
        std::_Exit(r.failed && r.text == unreadable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Reconcile, ProgressIsTheShareDoneBeforeEachEntry) {
  auto seen = [](size_t n) {
    std::vector<int> out;
    reconcile({}, std::vector<listing_entry>(n, {"x", t}), false, [&](int v) { out.push_back(v); });
    return out;
  };
  EXPECT_EQ(seen(4), (std::vector<int>{0, 25, 50, 75}));
  EXPECT_EQ(seen(50)[29], 57);
  EXPECT_TRUE(seen(0).empty());
}

// After Close the comparison goes no further than the entry it is at, and the step publishes
// nothing: no stage may follow it.
TEST(Reconcile, StopEndsItAtTheNextEntry) {
  std::atomic<int> stop{0};
  const std::vector<listing_entry> local = {{"a", t}, {"b", t}, {"c", t}, {"d", t}};
  const change_list left = reconcile({}, local, false, [&](int v) { if (v == 25) stop = 1; }, &stop);
  EXPECT_EQ(left, (change_list{{"a", t, "delete"}, {"b", t, "delete"}}));
}

TEST_F(Compare, AfterCloseTheStepEndsWithoutFinishing) {
  file("Zarnith/a.wav", t);
  st_.files = {{"Zarnith/a.wav", t + 1, "create"}};
  st_.stop = 1;
  load_local(st_);
  const auto r = st_.prg.read();
  EXPECT_FALSE(r.failed);
  EXPECT_NE(r.value, progress::done);
}

TEST(Reconcile, LetterCaseIsFoldedOnlyWhenTheFileSystemIgnoresIt) {
  const struct {
    const char* pack;
    const char* local;
  } pairs[] = {
      {"Sounds/Zarnith/Boom.WAV", "sounds\\zarnith\\boom.wav"},
      {"sounds/Zarnith/\xC3\x89" "clair.wav", "sounds\\Zarnith\\\xC3\xA9" "clair.wav"},       // É / é
      {"sounds/Zarnith/\xD0\x94.wav", "sounds\\Zarnith\\\xD0\xB4.wav"},                      // Д / д
      {"sounds/Zarnith/\xC5\xB8.wav", "sounds\\Zarnith\\\xC3\xBF.wav"},                      // Ÿ / ÿ
      {"sounds/Zarnith/\xD4\xB1.wav", "sounds\\Zarnith\\\xD5\xA1.wav"},                      // Ա / ա
      {"sounds/Zarnith/\xD1\xA2.wav", "sounds\\Zarnith\\\xD1\xA3.wav"},                      // Ѣ / ѣ
      {"sounds/Zarnith/\xE1\x82\xA0.wav", "sounds\\Zarnith\\\xE2\xB4\x80.wav"},              // Ⴀ / ⴀ
      {"sounds/Zarnith/\xEF\xBC\xA1.wav", "sounds\\Zarnith\\\xEF\xBD\x81.wav"},              // Ａ / ａ
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.local);
    const change_list pack = {{p.pack, t, "create"}};
    const std::vector<listing_entry> local = {{p.local, t}};
    EXPECT_EQ(reconcile(pack, local, true), change_list{});
    EXPECT_EQ(reconcile(pack, local, false), (change_list{{p.pack, t, "create"}, {p.local, t, "delete"}}));
  }
  // folding never pairs letters that are different letters
  EXPECT_EQ(reconcile({{"a\xC3\xA9", t, "create"}}, {{"a\xC3\xA8", t}}, true).size(), 2u);
}

// The plain rule: for each local entry, walk the list from the start and take the first match.
change_list first_match_walk(change_list files, const std::vector<listing_entry>& local, bool fold_case) {
  for (const auto& x : local) {
    const std::string key = match_key(x.path, true, fold_case);
    auto y = files.begin();
    while (y != files.end() && match_key(y->path, false, fold_case) != key) ++y;
    if (y == files.end()) {
      files.push_back({x.path, x.stamp, "delete"});
    } else if (std::holds_alternative<double>(x.stamp) && std::holds_alternative<double>(y->stamp) &&
               std::get<double>(x.stamp) < std::get<double>(y->stamp)) {
      y->kind = "update";
    } else if (x.stamp == stamp(dir) && std::holds_alternative<double>(y->stamp)) {
      // a folder where the pack has a file: the entry stays, for the pass to fail
    } else {
      files.erase(y);
    }
  }
  return files;
}

TEST(Reconcile, SameResultAsWalkingTheListForEachEntry) {
  // Few names, so that duplicates, case variants, folder/file clashes and names without a
  // separator (which an appended deletion can match again) are common.
  const std::vector<std::string> names = {"a", "A", "b", "sounds", "Sounds", "\xC3\xA9", "\xC3\x89"};
  std::mt19937 rng(20240611);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto path = [&](char sep) {
    std::string p = names[pick(names.size())];
    for (size_t depth = pick(3); depth > 0; --depth) p += sep + names[pick(names.size())];
    return p;
  };
  auto time = [&]() -> stamp {
    if (pick(4) == 0) return dir;
    if (pick(10) == 0) return std::string("soon");
    return t + static_cast<double>(pick(3));
  };
  for (int round = 0; round < 400; ++round) {
    change_list files(pick(30));
    for (auto& e : files) {
      e.path = path('/');
      e.stamp = time();
      e.kind = e.stamp == stamp(directory_stamp) ? "directory" : "create";
    }
    std::vector<listing_entry> local(pick(30));
    for (auto& e : local) {
      e.path = path('\\');
      e.stamp = pick(4) == 0 ? stamp(dir) : stamp(t + static_cast<double>(pick(3)));
    }
    for (bool fold : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << " fold " << fold);
      ASSERT_EQ(reconcile(files, local, fold), first_match_walk(files, local, fold));
    }
  }
}

}  // namespace
