// Downloads checked against the pack manifest while they stream, and the comparison by content,
// over real folders and the real test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <utime.h>

#include "tests/support/https_server.h"
#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/steps/compare.h"
#include "updater/steps/content_check.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"
#include "updater/trust/manifest.h"
#include "updater/trust/sha256.h"
#include "updater/trust/verified_files.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;
using packsync::test::https_server;
using packsync::test::reply;

// Hashes the whole text in one update and returns it in the form use_manifest writes into a
// manifest line. A download that arrives in pieces must end at this same value.
std::string hex_of(const std::string& bytes) {
  sha256 h;
  h.update(bytes);
  return sha256_hex(h.finish());
}

// Byte i is the seed plus (i * 7 + i / 251) % 61. With seed 'A' (65) the values stay within 65 to
// 125, so they fit a signed char. The i / 251 term shifts the cycle every 251 bytes; without it
// the content would simply repeat every 61 bytes, and a piece put in the wrong place could go
// unnoticed.
std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return s;
}

class Verified : public ::testing::Test {
 protected:
  void SetUp() override {
    st_.folder = (dir_.path / "vip").string();
    stdfs::create_directories(dir_.path / "vip" / "sounds");
    stdfs::create_directories(dir_.path / "vip" / "Zarnith");
    st_.settings.pack_list_url = server_.url("/soundpacklist.php");
    st_.settings.ca_bundle = server_.ca_file();
    st_.settings.partials_folder = (dir_.path / "kept").string();
    st_.settings.retry.first_wait = std::chrono::milliseconds(20);
    st_.settings.retry.longest_wait = std::chrono::milliseconds(40);
  }
  stdfs::path at(const std::string& rel) const { return dir_.path / "vip" / rel; }
  void put(const std::string& rel, const std::string& bytes, double mtime = 1'600'000'000) {
    std::ofstream(at(rel), std::ios::binary) << bytes;
    fs::set_modified(at(rel).string(), mtime);
  }
  std::string read(const std::string& rel) const { return fs::read_all(at(rel).string()); }
  void use_manifest(const std::vector<std::pair<std::string, std::string>>& files, bool is_signed) {
    std::string text = "# packsync pack manifest 1\n";
    for (const auto& [path, bytes] : files) text += hex_of(bytes) + "\t" + std::to_string(bytes.size()) + "\t" + path + "\n";
    auto m = pack_manifest::parse(text, false);
    ASSERT_TRUE(m);
    m->is_signed = is_signed;
    st_.settings.pack_key = is_signed ? "the host's key" : "";
    st_.manifest = std::make_shared<const pack_manifest>(std::move(*m));
  }
  int asked_for(const std::string& file) const {
    const auto r = server_.requests();
    return static_cast<int>(std::count_if(r.begin(), r.end(), [&](const auto& q) { return q.file == file; }));
  }

  https_server& server_ = https_server::get();
  packsync::testing::temp_folder dir_{"verify"};
  run_state st_;
};

// The host's right content, 40000 bytes; the offsets in the tests below are chosen against that
// length.
const std::string good = pattern(40000, 'A');

// What a CDN edge, a proxy or a stale mirror may hand out instead of the host's file.
TEST_F(Verified, AWrongBodyIsNeverInstalledAndTheOthersAre) {
  std::string stale = good;
  // Flipping one bit keeps the length at 40000, so only the hash can tell this copy from the right
  // one.
  stale[20000] ^= 1;
  struct row {
    const char* what;
    reply r;
  };
  // The rows differ in what gives them away. The chunked body of 39000 bytes ends properly and
  // announces no length, so the transfer itself looks complete and only the manifest shows that
  // 1000 bytes are missing. The longer file has 40004 bytes.
  const std::vector<row> rows = {
      {"an HTML page with 200", {.body = "<html><body>Service unavailable</body></html>"}},
      {"a chunked body cut short", {.body = good, .content_length = false, .drop_at = 30000}},
      {"a chunked body that ends early", {.body = good.substr(0, 39000), .content_length = false}},
      {"last week's bytes", {.body = stale}},
      {"a longer file", {.body = good + "more"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    server_.reset();
    st_.log.clear();
    put("sounds/bad.wav", "the old sound");
    server_.route("/soundpacklist.php", "sounds/bad.wav", r.r);
    server_.route("/soundpacklist.php", "sounds/good.wav", {.body = good});
    use_manifest({{"sounds/bad.wav", good}, {"sounds/good.wav", good}}, false);
    st_.files = {{"sounds/bad.wav", 1'700'000'000.0, "update"}, {"sounds/good.wav", 1'700'000'000.0, "create"}};
    update_pack(st_);
    EXPECT_EQ(st_.log, (std::vector<std::string>{"Error! Couldn't update sounds/bad.wav", "Success! Update sounds/good.wav"}));
    EXPECT_EQ(read("sounds/bad.wav"), "the old sound");
    EXPECT_EQ(read("sounds/good.wav"), good);
    // tried again, since the next try may reach a good copy; every try is asked for whole
    EXPECT_GT(asked_for("sounds/bad.wav"), 1);
    for (const auto& q : server_.requests()) EXPECT_EQ(q.range, "") << *q.file;
    // no temporary file left behind
    EXPECT_EQ(std::distance(stdfs::directory_iterator(at("sounds")), stdfs::directory_iterator()), 2);
  }
}

TEST_F(Verified, ARightCopyOnALaterTryIsInstalled) {
  put("sounds/a.wav", "old");
  int n = 0;
  server_.route("/soundpacklist.php", [&](const test::request_record&) {
    // Requests 1 and 2 get the HTML page and request 3 the right bytes. A final count of 3 shows
    // that the pass kept trying, and stopped asking once the content matched.
    return ++n < 3 ? reply{.body = "<html>busy</html>"} : reply{.body = good};
  });
  use_manifest({{"sounds/a.wav", good}}, false);
  st_.files = {{"sounds/a.wav", 1'700'000'000.0, "update"}};
  update_pack(st_);
  EXPECT_EQ(st_.log, std::vector<std::string>{"Success! Update sounds/a.wav"});
  EXPECT_EQ(read("sounds/a.wav"), good);
  EXPECT_EQ(n, 3);
}

// A broken transfer resumed by range: the hash goes on over the rest, and the file is whole.
TEST_F(Verified, AResumedDownloadIsCheckedWhole) {
  int nth = 0;
  server_.route("/soundpacklist.php", [&](const test::request_record&) {
    // Both replies carry the same ETag, which lets a client know that the rest belongs to the
    // bytes it already holds. The first breaks after 25000 of 40000 bytes, so the second request
    // asks for the remaining 15000 from offset 25000.
    reply r{.body = good, .headers = {{"ETag", "\"v1\""}}};
    if (++nth == 1) r.drop_at = 25000;
    return r;
  });
  use_manifest({{"sounds/a.wav", good}}, false);
  st_.files = {{"sounds/a.wav", 1'700'000'000.0, "create"}};
  update_pack(st_);
  EXPECT_EQ(st_.log, std::vector<std::string>{"Success! Update sounds/a.wav"});
  EXPECT_EQ(read("sounds/a.wav"), good);
  const auto r = server_.requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r.back().range, "bytes=25000-");
}

TEST_F(Verified, AFileTheManifestDoesNotListIsFetchedOnlyWithoutAKey) {
  server_.serve_folder((dir_.path / "pack").string());
  stdfs::create_directories(dir_.path / "pack" / "sounds");
  std::ofstream(dir_.path / "pack" / "sounds" / "extra.wav", std::ios::binary) << "extra";
  std::ofstream(dir_.path / "pack" / "sounds" / "listed.wav", std::ios::binary) << good;
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "with the host's key" : "without a key");
    server_.reset();
    server_.serve_folder((dir_.path / "pack").string());
    st_.log.clear();
    use_manifest({{"sounds/listed.wav", good}}, keyed);
    st_.files = {{"sounds/extra.wav", 1'700'000'000.0, "create"}, {"sounds/listed.wav", 1'700'000'000.0, "create"}};
    update_pack(st_);
    EXPECT_EQ(st_.log[1], "Success! Update sounds/listed.wav");
    if (keyed) {
      // The refusal comes from the manifest alone: the file is not even requested.
      EXPECT_EQ(st_.log[0], "Error! Couldn't update sounds/extra.wav");
      EXPECT_EQ(asked_for("sounds/extra.wav"), 0);
      EXPECT_FALSE(stdfs::exists(at("sounds/extra.wav")));
    } else {
      EXPECT_EQ(st_.log[0], "Success! Update sounds/extra.wav");
      EXPECT_EQ(read("sounds/extra.wav"), "extra");
    }
    // Clears the way for the next round; removing a file that is not there is no error, as in the
    // round with the key.
    stdfs::remove(at("sounds/extra.wav"));
  }
}

// The comparison, with the manifest's sizes and hashes.
class ByContent : public Verified {
 protected:
  void SetUp() override {
    Verified::SetUp();
    stdfs::remove(at("sounds"));
    st_.settings.sequence_store = (dir_.path / "data" / "sequences.txt").string();
  }
  std::string known_file() const { return verified_files::path_beside(st_.settings.sequence_store); }
  // What a run would read now, with what the last compare() left in the store.
  content_figures reading(const change_list& pack) const {
    verified_files known = verified_files::load(known_file());
    std::vector<listing_entry> local = local_listing(*st_.folder);
    return check_content(local, pack, *st_.manifest, *st_.folder, false, nullptr, &known);
  }
  change_list compare(change_list pack) {
    st_.files = std::move(pack);
    load_local(st_);
    EXPECT_EQ(st_.prg.read().value, progress::done);
    return st_.files;
  }
};

constexpr double t0 = 1'600'000'000;

TEST_F(ByContent, ARedeployWithNewTimesFetchesNothingAndSetsTheTimes) {
  put("Zarnith/a.wav", good, t0);
  put("settings.set", "x=1", t0);
  use_manifest({{"Zarnith/a.wav", good}, {"settings.set", "x=1"}}, false);
  const change_list left = compare({{"Zarnith", "directory", "directory"},
                                    {"Zarnith/a.wav", t0 + 86400.5, "create"},
                                    {"settings.set", t0 + 86400, "create"}});
  EXPECT_TRUE(left.empty()) << left.size();
  EXPECT_GE(fs::modified(at("Zarnith/a.wav").string()), t0 + 86400.5);
  EXPECT_GE(fs::modified(at("settings.set").string()), t0 + 86400);
  // and the next run reads nothing at all
  const auto figures = reading({{"Zarnith/a.wav", t0 + 86400.5, "create"}, {"settings.set", t0 + 86400, "create"}});
  EXPECT_EQ(figures.bytes_read, 0u);
  EXPECT_EQ(figures.files_hashed, 0u);
}

TEST_F(ByContent, ContentDecidesWhereTimesMislead) {
  std::string changed = good;
  changed[100] ^= 1;
  struct row {
    const char* what;
    std::string local;
    double pack_stamp;
    bool update;
    std::uint64_t read;
  };
  const std::vector<row> rows = {
      // a restored older version: its stamp is older, its size differs
      {"older stamp, other size", good.substr(0, 1000), t0 - 86400, true, 0},
      {"same stamp, other size", good + "x", t0, true, 0},
      {"newer stamp, same size, other bytes", changed, t0 + 10, true, good.size()},
      {"newer stamp, same bytes", good, t0 + 10, false, good.size()},
      // the signed hash decides, whatever the dates: a host copied in a sound of the same size
      // that keeps an older date
      {"older stamp, same size, other bytes", changed, t0 - 10, true, good.size()},
      {"same stamp, same size, other bytes", changed, t0, true, good.size()},
      {"same stamp, same bytes", good, t0, false, good.size()},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put("Zarnith/a.wav", r.local, t0);
    use_manifest({{"Zarnith/a.wav", good}}, false);
    const change_list pack = {{"Zarnith", "directory", "directory"}, {"Zarnith/a.wav", r.pack_stamp, "create"}};
    std::vector<listing_entry> local = local_listing(*st_.folder);
    EXPECT_EQ(check_content(local, pack, *st_.manifest, *st_.folder, false).bytes_read, r.read);
    put("Zarnith/a.wav", r.local, t0);
    const change_list left = compare(pack);
    if (r.update) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].kind, "update");
    } else {
      EXPECT_TRUE(left.empty());
    }
  }
}

TEST_F(ByContent, WhatWasVerifiedIsReadAgainOnlyWhenTheFileOrTheManifestChanged) {
  std::string zeros(good.size(), '\0');
  std::string next = good;
  next[7] ^= 1;
  const auto put_back = [&](const std::string& bytes) {
    // written anew and renamed into place, as the update pass installs a file: same size, same time
    const stdfs::path tmp = at("Zarnith/~new.tmp");
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::set_modified(tmp.string(), t0);
    stdfs::rename(tmp, at("Zarnith/a.wav"));
  };
  struct row {
    const char* what;
    std::function<void()> change;
    std::string host;  // the manifest's version of a.wav
    std::uint64_t read;
    bool update;
  };
  const std::vector<row> rows = {
      {"nothing changed", [] {}, good, 0, false},
      {"the file touched", [&] { fs::set_modified(at("Zarnith/a.wav").string(), t0 + 5); }, good, good.size(), false},
      // a file the last run installed is read once more before it is trusted: it was not flushed
      {"installed again with the same bytes", [&] { put_back(good); }, good, good.size(), false},
      {"installed, and zeros after a power cut", [&] { put_back(zeros); }, good, good.size(), true},
      {"a new sound of the same size with an older date", [] {}, next, good.size(), true},
            // without the store every file is read once: a.wav and settings.set's three bytes
      {"the store full of zeros", [&] { std::ofstream(known_file(), std::ios::binary) << std::string(300, '\0'); }, good,
       good.size() + 3, false},
      {"the store gone", [&] { stdfs::remove(known_file()); }, good, good.size() + 3, false},
  };
  const change_list pack = {{"Zarnith", "directory", "directory"}, {"Zarnith/a.wav", t0 - 100, "create"},
                            {"settings.set", t0 - 100, "create"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    put("Zarnith/a.wav", good, t0);
    put("settings.set", "x=1", t0);
    use_manifest({{"Zarnith/a.wav", good}, {"settings.set", "x=1"}}, false);
    EXPECT_TRUE(compare(pack).empty());
    EXPECT_EQ(reading(pack).bytes_read, 0u) << "a warm store";
    r.change();
    use_manifest({{"Zarnith/a.wav", r.host}, {"settings.set", "x=1"}}, false);
    EXPECT_EQ(reading(pack).bytes_read, r.read);
    const change_list left = compare(pack);
    if (r.update) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].path, "Zarnith/a.wav");
      EXPECT_EQ(left[0].kind, "update");
      // a file still to be fetched is not trusted by the next run either
      EXPECT_EQ(reading(pack).bytes_read, good.size());
    } else {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(reading(pack).bytes_read, 0u);
    }
  }
}

TEST_F(ByContent, WithASignedManifestAListedFileIsNotDeleted) {
  put("Zarnith/a.wav", good, t0);
  put("Zarnith/b.wav", "b", t0);
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "signed" : "unsigned");
    use_manifest({{"Zarnith/a.wav", good}}, keyed);
    // a pack list that leaves a.wav out
    const change_list left = compare({{"Zarnith", "directory", "directory"}});
    std::vector<std::string> deleted;
    for (const auto& e : left) deleted.push_back(e.path);
    // Sorted because the order of the deletions is not what is tested here.
    std::sort(deleted.begin(), deleted.end());
    if (keyed)
      EXPECT_EQ(deleted, std::vector<std::string>{"Zarnith\\b.wav"});
    else
      EXPECT_EQ(deleted, (std::vector<std::string>{"Zarnith\\a.wav", "Zarnith\\b.wav"}));
  }
}

// With a key, folders follow the manifest's files: a folder's entry at a file's path is refused
// (the file's own entry counts, also where the folder's came first), a folder that no file goes
// below is not made, and the file then goes in place of an empty folder an earlier list made.
TEST_F(ByContent, WithASignedManifestFoldersFollowItsFiles) {
  stdfs::create_directories(at("Zarnith/b.wav"));
  const change_list pack = {{"Zarnith", "directory", "directory"},
                            {"Zarnith/a.wav", "directory", "directory"},
                            {"Zarnith/a.wav", t0, "create"},
                            {"Zarnith/b.wav", t0, "create"},
                            {"Zarnith/ships", "directory", "directory"},
                            {"Zarnith/ships/horn.wav", t0, "create"},
                            {"Zarnith/empty", "directory", "directory"}};
  const auto refused = [](entry e) {
    e.refused = true;
    return e;
  };
  use_manifest({{"Zarnith/a.wav", good}, {"Zarnith/b.wav", good}, {"Zarnith/ships/horn.wav", good}}, true);
  EXPECT_EQ(compare(pack), (change_list{refused(pack[1]), pack[2], pack[3], pack[4], pack[5]}));
  // Without a key the list decides, as it always has: its first entry for a place counts.
  use_manifest({{"Zarnith/a.wav", good}, {"Zarnith/b.wav", good}, {"Zarnith/ships/horn.wav", good}}, false);
  EXPECT_EQ(compare(pack), (change_list{pack[1], refused(pack[2]), pack[3], pack[4], pack[5], pack[6]}));

  // The whole run with the key: the folder in b.wav's place was empty, so it gives way.
  use_manifest({{"Zarnith/a.wav", good}, {"Zarnith/b.wav", good}, {"Zarnith/ships/horn.wav", good}}, true);
  server_.route("/soundpacklist.php", test::reply{.body = good});
  st_.files = compare(pack);
  update_pack(st_);
  EXPECT_EQ(st_.log, (std::vector<std::string>{"Error! Could not create directory Zarnith/a.wav", "Success! Update Zarnith/a.wav",
                                               "Success! Update Zarnith/b.wav", "Success! Create directory Zarnith/ships",
                                               "Success! Update Zarnith/ships/horn.wav"}));
  EXPECT_EQ(read("Zarnith/a.wav"), good);
  EXPECT_EQ(read("Zarnith/b.wav"), good);
  EXPECT_FALSE(stdfs::exists(at("Zarnith/empty")));
}

// A list with dates far in the future (a host whose clock is wrong, or a list beside a genuine
// manifest) never leaves a file newer than the host's next stamp: its time goes no later than the
// server's Date, or now, plus a minute, whether it was fetched or found the same by its hash; and
// the next same-size version under an ordinary stamp is fetched.
TEST_F(ByContent, DatesFromTheFarFutureLeaveTheNextUpdateSeen) {
  const double far = 1.3e10;  // the year 2381
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string b = pattern(30000, 'B');
  put("Zarnith/b.wav", b, t0);
  use_manifest({{"Zarnith/a.wav", good}, {"Zarnith/b.wav", b}}, true);
  server_.route("/soundpacklist.php", "Zarnith/a.wav", {.body = good});
  st_.files = compare({{"Zarnith", "directory", "directory"}, {"Zarnith/a.wav", far, "create"}, {"Zarnith/b.wav", far, "create"}});
  update_pack(st_);
  EXPECT_EQ(st_.log, std::vector<std::string>{"Success! Update Zarnith/a.wav"});
  for (const char* rel : {"Zarnith/a.wav", "Zarnith/b.wav"}) {
    EXPECT_LE(fs::modified(at(rel).string()), now + 120) << rel;
    EXPECT_GE(fs::modified(at(rel).string()), now - 120) << rel;
  }
  std::string changed = good;
  changed[7] ^= 1;
  use_manifest({{"Zarnith/a.wav", changed}, {"Zarnith/b.wav", b}}, true);
  const change_list left = compare({{"Zarnith", "directory", "directory"}, {"Zarnith/a.wav", now + 3600, "create"},
                                    {"Zarnith/b.wav", far, "create"}});
  EXPECT_EQ(left, (change_list{{"Zarnith/a.wav", now + 3600, "update"}}));
}

}  // namespace
