// The program's own update, without its window: the release manifest and the comparison of
// versions by numbers; the release check and the download of a new version against the test
// HTTPS server, with keys and signatures made by the real minisign tool and the release zip made
// by the very script that makes the one handed out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sodium.h>

#include "tests/support/https_server.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/selfupdate/release.h"
#include "updater/selfupdate/self_update.h"
#include "updater/selfupdate/unzip.h"
#include "updater/steps/state.h"

namespace {

using namespace packsync;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using files = std::map<std::string, std::string>;

void run(const std::string& command) { packsync::testing::run_quietly(command); }
using packsync::testing::slurp;
using packsync::testing::spill;

// Each byte gives two lower-case digits, the high half first, so 0xaf becomes "af" and the result
// is 64 characters long, the length the manifest needs: parse_release refuses 63.
std::string hex_sha256(const std::string& bytes) {
  unsigned char d[32];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// 300 000 bytes that do not compress, so that the zip is as big.
const std::string& dll_bytes() {
  // Built on the first call and kept, so the bytes packed by make_zip are the very ones the tests
  // later compare with. The start value is fixed, which makes them the same in each run.
  static const std::string bytes = [] {
    std::string out(300000, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
      // A xorshift step. The state must not start at zero, since shifts and xors of zero give zero
      // forever and the bytes would then compress to almost nothing.
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return bytes;
}

// ---- versions and the manifest, as data ----

TEST(Versions, are_compared_by_their_numbers_not_as_text) {
  // 1.10 is later than 1.9 because 10 > 9, though as text it sorts first, and 1.1.0 counts as no
  // later than 1.1. The rows after those hold text that is no version: 1.02 would beat 1.1 if its
  // leading zero were let pass, yet the answer is false. An unreadable running version gives false
  // too, so whatever cannot be read leads to no update.
  struct row {
    const char *offered, *running;
    bool newer;
  };
  const row rows[] = {
      {"1.1", "1.0", true},    {"1.0", "1.0", false},   {"1.0", "1.1", false},  {"1.10", "1.9", true},
      {"1.9", "1.10", false},  {"2", "1.99", true},     {"1.1.0", "1.1", false}, {"1.1.1", "1.1", true},
      {"01.2", "1.1", false},  {"1.02", "1.1", false},  {"1.1a", "1.0", false},  {"", "1.0", false},      {"1..2", "1.0", false},
      {"1.2.", "1.0", false},  {" 1.2", "1.0", false},  {"-1", "1.0", false},    {"1.0", "x", false},
      {"9999999999", "1.0", false},
  };
  for (const auto& r : rows) EXPECT_EQ(newer_version(r.offered, r.running), r.newer) << r.offered << " vs " << r.running;
}

// The manifest's own URL is the base for a bare zip name: release.json is replaced by the name,
// the folder stays. A full https URL is taken as it stands.
TEST(ReleaseManifest, is_read_strictly_and_its_zip_lies_beside_it_or_at_an_https_url) {
  const std::string sha(64, 'a');
  const std::string url = "https://packs.example/packsync/release.json";
  const auto ok = parse_release(R"({"version":"1.1","zip":"packsync-1.1-windows-x64.zip","size":10,"sha256":")" +
                                    sha + R"(","note":"unknown members are left alone"})",
                                url);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, "1.1");
  EXPECT_EQ(ok->zip_url, "https://packs.example/packsync/packsync-1.1-windows-x64.zip");
  EXPECT_EQ(ok->size, 10u);
  // Two hex digits "aa" make one byte 0xaa, so the digest is held as bytes and not as text.
  EXPECT_EQ(ok->sha256[0], 0xaa);
  const auto cdn = parse_release(R"({"version":"1.1","zip":"https://cdn.example/p.zip","size":1,"sha256":")" + sha + R"("})", url);
  ASSERT_TRUE(cdn);
  EXPECT_EQ(cdn->zip_url, "https://cdn.example/p.zip");
  // Apart from the first two, each row is the good manifest with one thing wrong: a missing
  // sha256, a version that is a number or has a letter, a size that is negative or text, a digest
  // of 63 digits or with a letter beyond f, and zip names that climb out, go into a folder, start
  // with a dot or use plain http.
  const std::string refused[] = {
      "",
      "[]",
      R"({"version":"1.1","zip":"p.zip","size":10})",
      R"({"version":1.1,"zip":"p.zip","size":10,"sha256":")" + sha + R"("})",
      R"({"version":"1.1b","zip":"p.zip","size":10,"sha256":")" + sha + R"("})",
      R"({"version":"1.1","zip":"p.zip","size":-1,"sha256":")" + sha + R"("})",
      R"({"version":"1.1","zip":"p.zip","size":"10","sha256":")" + sha + R"("})",
      R"({"version":"1.1","zip":"p.zip","size":10,"sha256":")" + std::string(63, 'a') + R"("})",
      R"({"version":"1.1","zip":"p.zip","size":10,"sha256":")" + std::string(64, 'g') + R"("})",
      R"({"version":"1.1","zip":"../p.zip","size":10,"sha256":")" + sha + R"("})",
      R"({"version":"1.1","zip":"http://cdn.example/p.zip","size":10,"sha256":")" + sha + R"("})",
      R"({"version":"1.1","zip":"sub/p.zip","size":10,"sha256":")" + sha + R"("})",
      R"({"version":"1.1","zip":".p.zip","size":10,"sha256":")" + sha + R"("})",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_release(text, url)) << text;
}

// ---- the release zip's layout ----

// A zip of these names and contents, deflated, made by Python's zipfile; `declare` then sets the
// size that the central directory gives for the entry of that name.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries,
                   std::optional<std::pair<std::string, std::uint32_t>> declare = std::nullopt) {
  // The contents lie in files called 0, 1, 2 and so on, and the entry names only in a list. A name
  // such as CON, or one with backslashes, thus reaches the zip unchanged without ever being a path
  // on this disk.
  packsync::testing::temp_folder dir{"zip"};
  // the names one to a line, so that no name is read as Python
  std::string names;
  for (size_t i = 0; i < entries.size(); ++i) {
    spill(dir.path / std::to_string(i), entries[i].second);
    names += entries[i].first + "\n";
  }
  spill(dir.path / "names", names);
  // Line i of the names belongs to file i, so the zip keeps the order of `entries`. A name with a
  // line break in it would shift the names after it.
  const std::string script =
      "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
      "for i,n in enumerate(open(sys.argv[2]+'/names').read().splitlines()):\n"
      "  z.writestr(n,open(sys.argv[2]+'/'+str(i),'rb').read())\nz.close()\n";
  spill(dir.path / "make.py", script);
  run("/usr/bin/python3 '" + (dir.path / "make.py").string() + "' '" + (dir.path / "out.zip").string() + "' '" +
      dir.path.string() + "'");
  std::string zip = slurp(dir.path / "out.zip");
  if (declare) {
    // The last match is the right one because the central directory follows all the file data.
    // `declare` must name an entry that is in the zip, and no later entry's name may contain it.
    const size_t at = zip.rfind(declare->first);  // the central directory's copy of the name
    // A central directory header has 46 fixed bytes before the name, and the unpacked size is the
    // four bytes at offset 24, lowest first. A size of 20 << 20, 0x01400000, is written as 00 00
    // 40 01. The local header before the data keeps the true size.
    for (int i = 0; i < 4; ++i) zip[at - 46 + 24 + i] = static_cast<char>(declare->second >> (8 * i));
  }
  return zip;
}

TEST(ReleaseZip, only_the_one_layout_is_taken_and_sizes_are_bounded_before_anything_is_allocated) {
  using entries = std::vector<std::pair<std::string, std::string>>;
  // A complete release. Only the two files below app/1.1 are to be installed; the launcher, the
  // read-me and `current` are allowed in the zip but not among the files taken from it.
  const entries layout = {{"packsync/packsync.exe", "launcher"}, {"packsync/Read me.txt", "read me"},
                          {"packsync/app/current", "1.1\n"}, {"packsync/app/1.1/packsync.so", "entry"},
                          {"packsync/app/1.1/program.dll", std::string(5000, 'p')}};
  const auto good = read_release_zip(zip_of(layout), "1.1");
  ASSERT_TRUE(good);
  ASSERT_EQ(good->files.size(), 2u);
  // 5 bytes of "entry" and 5000 of the DLL, the sum of the files taken and not of the whole zip.
  EXPECT_EQ(good->unpacked, 5005u);
  std::map<std::string, std::string> taken;
  const std::string zip = zip_of(layout);
  // The listing and the bytes come from one and the same zip string. The callback gets each file's
  // bare name, without packsync/app/1.1/ before it.
  EXPECT_TRUE(unpack_release(zip, *read_release_zip(zip, "1.1"),
                             [&](const std::string& name, std::string_view bytes) { taken[name] = bytes; }));
  EXPECT_EQ(taken, (std::map<std::string, std::string>{{"packsync.so", "entry"}, {"program.dll", std::string(5000, 'p')}}));
  EXPECT_FALSE(read_release_zip(zip, "1.2")) << "another version's zip";

  struct row {
    const char* what;
    entries added;
  };
  // Each row adds one entry to the layout that was accepted above, so a refusal can only come from
  // that entry. PROGRAM.dll clashes with program.dll because Windows ignores case in file names.
  const row refused[] = {
      {"a second top folder", {{"other/app/1.1/x.dll", "x"}}},
      {"a folder in the version's", {{"packsync/app/1.1/sub/x.dll", "x"}}},
      {"a file of the top folder's own", {{"packsync/setup.exe", "x"}}},
      {"a device name", {{"packsync/app/1.1/CON", "x"}}},
      {"a device name with an extension", {{"packsync/app/1.1/nul.dll", "x"}}},
      {"a name Windows cannot hold", {{"packsync/app/1.1/a:b.dll", "x"}}},
      {"a backslash", {{"packsync/app/1.1/..\\..\\x.dll", "x"}}},
      {"one name twice on Windows", {{"packsync/app/1.1/PROGRAM.dll", "x"}}},
      {"a path of its own", {{"/packsync/app/1.1/x.dll", "x"}}},
  };
  for (const auto& r : refused) {
    // A fresh copy for each row, or the bad entries would pile up and the first would hide whether
    // the later ones are refused.
    entries e = layout;
    e.insert(e.end(), r.added.begin(), r.added.end());
    EXPECT_FALSE(read_release_zip(zip_of(e), "1.1")) << r.what;
  }
  EXPECT_FALSE(read_release_zip(zip_of({{"packsync/app/1.1/program.dll", "p"}}), "1.1")) << "no entry file";
  // A declared size beyond the cap, or beyond what deflate can make of the bytes there are.
  EXPECT_FALSE(read_release_zip(zip_of(layout, std::pair<std::string, std::uint32_t>{"packsync/app/1.1/program.dll", 0xFFFFFFF0u}), "1.1"));
  // Deflate makes at most about 1032 bytes out of one, so 20 MiB would need some 20 KB of
  // compressed data. The 5000 equal letters pack into far less, which shows the declared size to
  // be false before anything is unpacked.
  EXPECT_FALSE(read_release_zip(zip_of(layout, std::pair<std::string, std::uint32_t>{"packsync/app/1.1/program.dll", 20u << 20}), "1.1"));
}

// ---- the check and the download, against the test server ----

struct keypair {
  // -W makes the secret key without a password, so neither this run nor the signing later stops to
  // ask for one. Both paths are set before the body uses them.
  keypair(const stdfs::path& dir, const std::string& name) : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'");
  }
  // The base64 line, as the build setting holds it.
  std::string line() const {
    // A minisign public key file has a comment line and then the key, so the second read
    // overwrites the first and the key line is returned.
    std::istringstream in(slurp(pub));
    std::string l;
    std::getline(in, l);
    std::getline(in, l);
    return l;
  }
  stdfs::path pub, sec;
};

// A test publishes a manifest with its signature, calls check(), and after a `newer` verdict calls
// download() on the same `self`, whose offer the check has filled. The keys are shared by the
// whole suite, while the program folder, the settings and the state are new for each test.
class SelfUpdate : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The folder has to come first, as both keys are
  // written into it.
  static void SetUpTestSuite() {
    dir_ = new packsync::testing::temp_folder("selfupdate-keys");
    host_ = new keypair(dir_->path, "host");
    other_ = new keypair(dir_->path, "other");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete host_;
    delete dir_;
  }

  // Every message is written to the same file, so calls must not overlap. The signature covers the
  // exact bytes of `message`, and a caller has to publish that same string for it to hold.
  static std::string sign(const std::string& message, const keypair& key) {
    const stdfs::path file = dir_->path / "release.json";
    spill(file, message);
    // The last call's signature goes first, so a failed signing cannot hand back an old one. On
    // the first call there is nothing to remove, which is no error.
    stdfs::remove(dir_->path / "release.json.minisig");
    run("minisign -S -s '" + key.sec.string() + "' -t 'packsync 1.1' -m '" + file.string() + "'");
    return slurp(dir_->path / "release.json.minisig");
  }

  // The program's folder as a release leaves it, 1.0 running, with files of the player's beside it.
  void SetUp() override {
    st.settings.ca_bundle = server.ca_file();
    // Only the host key is the one built in; whatever is signed with other_ must be refused.
    st.settings.pack_key = host_->line();
    st.settings.version = "1.0";
    st.settings.release_url = server.url("/packsync/release.json");
    st.settings.retry.first_wait = 50ms;
    st.settings.retry.longest_wait = 100ms;
    program = work.path / "packsync";
    stdfs::create_directories(program / "app" / "1.0");
    spill(program / "app" / "current", "1.0\n");
    spill(program / "app" / "1.0" / "packsync.so", "entry 1.0");
    spill(program / "app" / "1.0" / "program.dll", "program 1.0");
    // The launcher's stand-in: says where it was started.
    spill(program / "packsync-start", "#!/bin/sh\npwd > \"$0.ran.t\" && mv \"$0.ran.t\" \"$0.ran\"\n");
    // Writing the script does not make it executable, and start_new_version could not run it
    // without this.
    stdfs::permissions(program / "packsync-start", stdfs::perms::owner_all);
    for (const auto& [name, bytes] : players) spill(program / name, bytes);
    // Taken last, when the launcher and the player's files are in place, so a later comparison
    // with it also covers those.
    before = tree_of(program);
    self.program_folder = program.string();
  }

  // Every file below `folder`, by its path there.
  static files tree_of(const stdfs::path& folder) {
    // Only regular files are noted; an empty folder left behind does not show here. The map sorts
    // by path, so two trees compare equal whatever order the disk lists them in.
    files out;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out[stdfs::relative(e.path(), folder).string()] = slurp(e.path());
    return out;
  }

  // A release zip of 1.1 made by scripts/lib/release_zip.py, in the release's layout.
  std::string make_zip() {
    // The build folder lies beside `program` and not in it, so tree_of(program) never sees it.
    const stdfs::path folder = work.path / "build" / "packsync";
    stdfs::create_directories(folder / "app" / "1.1");
    spill(folder / "packsync.exe", "launcher");
    spill(folder / "app" / "current", "1.1\n");
    spill(folder / "app" / "1.1" / "packsync.so", "entry 1.1");
    // As these bytes do not compress, the zip is larger than 300 000 bytes, and the tests can
    // break it off at 100 000 or hold it at 50 000 and still be inside it.
    spill(folder / "app" / "1.1" / "program.dll", dll_bytes());
    const stdfs::path readme = work.path / "build" / "Read me.txt";
    spill(readme, "read me\n");
    const stdfs::path zip = work.path / "build" / "packsync-1.1-windows-x64.zip";
    run(std::string("/usr/bin/python3 '") + PACKSYNC_SOURCE_ROOT + "/scripts/lib/release_zip.py' '" + folder.string() +
        "' '" + readme.string() + "' 1700000000 '" + zip.string() + "'");
    return slurp(zip);
  }

  // Size and digest are those of the `zip` passed in, which need not be what the server later
  // sends. The zip's file name stays that of 1.1 whatever `version` says.
  std::string manifest_for(const std::string& zip, const std::string& version = "1.1") {
    return R"({"version":")" + version + R"(","zip":"packsync-1.1-windows-x64.zip","size":)" +
           std::to_string(zip.size()) + R"(,"sha256":")" + hex_sha256(zip) + R"("})";
  }

  // The two are passed separately so that a test can publish a signature that does not belong to
  // the manifest.
  void publish(const std::string& manifest, const std::string& signature) {
    server.route("/packsync/release.json", {.body = manifest});
    server.route("/packsync/release.json.minisig", {.body = signature});
  }

  // `checked` is set back to 0 first, so the 1 expected afterwards comes from this check and not
  // from an earlier one. It must be set even when the verdict is `none` or `refused`.
  release_verdict check() {
    self.checked.store(0);
    check_release(st, self);
    EXPECT_EQ(self.checked.load(), 1);
    return self.verdict;
  }

  // Runs on the calling thread and returns the last reading. The progress is not reset here, so a
  // test that downloads more than once does that itself.
  progress::reading download() {
    get_release(st, self);
    return self.prg.read();
  }

  const files players = {{"vipmud.exe", "the player's VIPMud"}, {"bass.dll", "VIPMud's sound library"},
                         {"folder.txt", "/games/VIPMud"}};
  files before;
  test::https_server& server = test::https_server::get();
  packsync::testing::temp_folder work{"selfupdate"};
  stdfs::path program;
  run_state st;
  self_update_state self;

  static packsync::testing::temp_folder* dir_;
  static keypair* host_;
  static keypair* other_;
};
packsync::testing::temp_folder* SelfUpdate::dir_ = nullptr;
keypair* SelfUpdate::host_ = nullptr;
keypair* SelfUpdate::other_ = nullptr;

TEST_F(SelfUpdate, the_check_offers_only_a_later_version_signed_with_the_key_built_in) {
  // The zip is never fetched in this test, so any bytes will do for its size and digest.
  const std::string zip = "zip bytes";
  const std::string later = manifest_for(zip), same = manifest_for(zip, "1.0"), older = manifest_for(zip, "0.9");
  struct row {
    const char* what;
    std::string manifest, signature;
    release_verdict expect;
  };
  // The space added in "altered by one byte" leaves the JSON's meaning as it was, so only a
  // signature over the exact bytes can catch it. The signed "[]" is the other way round: its
  // signature holds, but it is no manifest.
  const row rows[] = {
      {"a later version", later, sign(later, *host_), release_verdict::newer},
      {"the same version", same, sign(same, *host_), release_verdict::current},
      {"an older version", older, sign(older, *host_), release_verdict::current},
      {"signed by another key", later, sign(later, *other_), release_verdict::refused},
      {"altered by one byte", later + " ", sign(later, *host_), release_verdict::refused},
      {"no release manifest, signed", "[]", sign("[]", *host_), release_verdict::refused},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    publish(r.manifest, r.signature);
    EXPECT_EQ(check(), r.expect);
  }
  // Still 1.1 after the rows that announced 1.0 and 0.9, with the bare zip name made into a full
  // URL on the manifest's server.
  EXPECT_EQ(self.offer.version, "1.1");
  EXPECT_EQ(self.offer.zip_url, server.url("/packsync/packsync-1.1-windows-x64.zip"));
  // The run's client, which the pack list goes on with.
  EXPECT_TRUE(st.client);
}

TEST_F(SelfUpdate, nothing_is_said_without_a_manifest_a_signature_a_server_or_a_key) {
  const std::string later = manifest_for("zip");
  server.route("/packsync/release.json", {.body = later});
  // The manifest alone is there. A missing signature gives `none`, unlike a wrong one, which gives
  // `refused`.
  server.route("/packsync/release.json.minisig", {.status = 404, .body = "not here"});
  EXPECT_EQ(check(), release_verdict::none);
  server.reset();
  EXPECT_EQ(check(), release_verdict::none);  // both 404

  // Nothing listens on this port, so the connection is refused at once, and the check has to give
  // up within the 5 seconds below instead of holding up the start.
  st.settings.release_url = "https://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/packsync/release.json";
  // A point in time, which hides the fixture's `before`, the map of files, until the end of this
  // test.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(check(), release_verdict::none);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  // Without a key there is no self-update at all: not even a request.
  st.settings.release_url = server.url("/packsync/release.json");
  publish(later, sign(later, *host_));
  st.settings.pack_key.clear();
  server.reset();
  EXPECT_EQ(check(), release_verdict::none);
  // The verdict would be `none` for a missing manifest as well; the empty request list is what
  // shows that the check ended before it used the network.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SelfUpdate, a_download_broken_off_or_told_to_wait_goes_on_and_the_new_version_is_unpacked_whole_beside) {
  const std::string zip = make_zip();
  const std::string manifest = manifest_for(zip);
  publish(manifest, sign(manifest, *host_));
  ASSERT_EQ(check(), release_verdict::newer);
  // Busy first (as a web server in front of a restarting application answers), then broken twice,
  // after 100 000 and then a few more bytes; resumed by range each time.
  int served = 0;
  // The handler holds `served` and `zip` by reference. Both are locals of this test and outlive
  // the download, which has ended when download() returns.
  server.route("/packsync/packsync-1.1-windows-x64.zip", [&](const test::request_record&) {
    if (served++ == 0) return test::reply{.status = 503, .body = "busy", .headers = {{"Retry-After", "0"}}};
    test::reply r{.body = zip, .headers = {{"ETag", "\"r11\""}}};
    // `served` is already counted up here: request 1 got the 503, requests 2 and 3 are dropped,
    // and request 4 runs to its end. That makes the four requests asserted below.
    if (served <= 3) r.drop_at = 100000;
    return r;
  });
  const auto got = download();
  ASSERT_FALSE(got.failed) << got.text;
  EXPECT_EQ(got.value, progress::done);
  std::vector<test::request_record> requests;
  // The server's list also holds the check's requests for the manifest and its signature, so only
  // those for the zip are kept.
  for (const auto& r : server.requests())
    if (r.path.ends_with(".zip")) requests.push_back(r);
  ASSERT_EQ(requests.size(), 4u);
  // Request 0 was told to wait and request 1 broke off after 100 000 bytes, so request 2 is the
  // first to resume. If-Range carries the ETag, so that a file changed in between would be sent
  // whole and not joined to the old part.
  EXPECT_EQ(requests[2].range, "bytes=100000-");
  EXPECT_EQ(requests[2].if_range, "\"r11\"");
  // 1.1's own files in a folder of its own, on trial over 1.0; nothing else touched, the launcher
  // and the player's files included.
  files after = tree_of(program);
  // 1.0 stays named as the version before the trial, with 1.1 after `try`. Reading a missing path
  // from the map gives an empty string, so an absent file fails the comparison and does not end
  // the test.
  EXPECT_EQ(after["app/current"], "1.0 try 1.1 0\n");
  EXPECT_EQ(after["app/1.1/packsync.so"], "entry 1.1");
  EXPECT_EQ(after["app/1.1/program.dll"], dll_bytes());
  // With the two new files taken out, the tree must equal the old one but for app/current. A
  // leftover part of the download or any other stray file would show up as a difference.
  after.erase("app/1.1/packsync.so");
  after.erase("app/1.1/program.dll");
  files expected = before;
  expected["app/current"] = "1.0 try 1.1 0\n";
  EXPECT_EQ(after, expected);
  // After the box, the launcher runs it, in this working folder.
  start_new_version(self);
  const stdfs::path ran = program / "packsync-start.ran";
  // The launcher runs as a process of its own, so the test looks for its file for up to 250 times
  // 20 ms, 5 seconds. The script writes under another name and then renames, so once the file
  // exists its text is complete.
  for (int i = 0; i < 250 && !stdfs::exists(ran); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(slurp(ran), stdfs::current_path().string() + "\n");
}

TEST_F(SelfUpdate, a_tampered_truncated_or_odd_zip_is_refused_and_nothing_is_left) {
  const std::string zip = make_zip();
  std::string tampered = zip;
  // One bit in the middle changes and the length does not, so the size check passes and only the
  // digest can tell.
  tampered[tampered.size() / 2] ^= 1;
  struct row {
    const char* what;
    std::string announced, served;
  };
  // The manifest describes `announced` and the server sends `served`. In the last row both agree,
  // so size and digest match and the refusal has to come from reading the zip itself.
  const row rows[] = {
      {"tampered", zip, tampered},
      {"truncated", zip, zip.substr(0, zip.size() - 1000)},
      {"longer", zip, zip + "x"},
      {"signed, but no release zip", "not a zip", "not a zip"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string manifest = manifest_for(r.announced);
    publish(manifest, sign(manifest, *host_));
    server.route("/packsync/packsync-1.1-windows-x64.zip", {.body = r.served});
    ASSERT_EQ(check(), release_verdict::newer);
    // `self` lives through all the rows, so without this the failure of the row before would still
    // stand when the next download begins.
    self.prg.set(0);
    const auto got = download();
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.text, release_damaged_text);
    EXPECT_EQ(tree_of(program), before);
    // tree_of sees files only, so an empty app/1.1 would go unnoticed there. The names directly in
    // app are listed to rule that out.
    std::set<std::string> in_app;
    for (const auto& e : stdfs::directory_iterator(program / "app")) in_app.insert(e.path().filename().string());
    EXPECT_EQ(in_app, (std::set<std::string>{"1.0", "current"}));
  }
}

TEST_F(SelfUpdate, a_version_still_on_trial_offers_nothing) {
  const std::string zip = make_zip();
  const std::string manifest = manifest_for(zip, "1.2");
  publish(manifest, sign(manifest, *host_));
  // The running 1.0 is itself still on trial over 0.9, so the 1.2 on offer is held back. Once
  // `current` names 1.0 alone, the same manifest is offered.
  spill(program / "app" / "current", "0.9 try 1.0 1\n");
  EXPECT_EQ(check(), release_verdict::none);
  spill(program / "app" / "current", "1.0\n");
  EXPECT_EQ(check(), release_verdict::newer);
}

TEST_F(SelfUpdate, a_program_folder_that_cannot_be_written_is_named_and_nothing_is_fetched) {
  const std::string zip = make_zip();
  const std::string manifest = manifest_for(zip);
  publish(manifest, sign(manifest, *host_));
  ASSERT_EQ(check(), release_verdict::newer);
  // Forgets the check's requests, so that the empty list at the end speaks of the download alone.
  server.reset();
  // No folder can be made in /proc, not even by root, so this fails whatever user runs the tests;
  // taking away write permission would not stop root.
  self.program_folder = "/proc/packsync";
  const auto got = download();
  ASSERT_TRUE(got.failed);
  EXPECT_EQ(got.text, release_read_only_text + "/proc/packsync" + release_read_only_end);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SelfUpdate, close_during_the_download_ends_it_and_leaves_nothing) {
  const std::string zip = make_zip();
  const std::string manifest = manifest_for(zip);
  publish(manifest, sign(manifest, *host_));
  ASSERT_EQ(check(), release_verdict::newer);
  // The server stops after 50 000 bytes of more than 300 000, so the download is under way but
  // cannot finish before the stop comes.
  server.route("/packsync/packsync-1.1-windows-x64.zip", {.body = zip, .stall_at = 50000});
  // download() blocks this thread, so the stop has to come from another one, as it does after 300
  // ms.
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    st.stop.store(1);
  });
  const auto before_close = std::chrono::steady_clock::now();
  const auto got = download();
  // Must come before the thread object goes out of scope, since destroying one that was not joined
  // ends the whole process. The checks after it are all EXPECTs.
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before_close, 5s);
  // A stop is neither a failure nor a success: there is no error text to show, and the progress
  // never reaches `done`.
  EXPECT_FALSE(got.failed);
  EXPECT_NE(got.value, progress::done);
  EXPECT_EQ(tree_of(program), before);
}

}  // namespace
