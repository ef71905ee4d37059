// The pack manifest: its text, the hash, the per-user sequence store, and the pack list step that
// fetches and checks it against a real minisign key, through the real test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/scratch.h"
#include "updater/steps/hash_pipe.h"
#include "updater/steps/manifest.h"
#include "updater/steps/packlist.h"
#include "updater/steps/sequence_store.h"
#include "updater/steps/sha256.h"
#include "updater/steps/state.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;
using packsync::test::https_server;
using packsync::test::reply;

const std::string abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  sha256 h;
  EXPECT_EQ(sha256_hex(h.finish()), empty_hash);
  h.update("abc");
  EXPECT_EQ(sha256_hex(h.finish()), abc_hash);
  // a million "a" in pieces of odd sizes, and a reset part-way
  h.update("junk");
  h.reset();
  const std::string piece(999, 'a');
  for (int i = 0; i < 1000; ++i) h.update(piece);
  h.update(std::string(1000, 'a'));
  EXPECT_EQ(sha256_hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256_from_hex(abc_hash), sha256_from_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  for (const char* bad : {"", "ba78", "xa7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})
    EXPECT_FALSE(sha256_from_hex(bad)) << bad;
}

// Streams fed in turns, in pieces of odd sizes, across many of the pipe's blocks: each gets its own
// bytes' digest, also after a reset part-way and after more bytes than may wait at once.
TEST(HashPipe, InterleavedStreamsGetTheirOwnDigests) {
  std::string a(5'000'000, '\0'), b(3'000'001, '\0');
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 31 + i / 977);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 17 + 3);
  auto direct = [](const std::string& bytes) {
    sha256 h;
    h.update(bytes);
    return h.finish();
  };
  hash_pipe pipe;
  auto sa = pipe.open(), sb = pipe.open();
  pipe.feed(sb, "bytes of another version");
  pipe.feed(sb, std::string(600'000, 'x'));
  pipe.reset(sb);
  for (std::size_t at = 0, piece = 1; at < std::max(a.size(), b.size()); at += piece, piece = piece * 7 % 9001 + 1) {
    if (at < a.size()) pipe.feed(sa, std::string_view(a).substr(at, piece));
    if (at < b.size()) pipe.feed(sb, std::string_view(b).substr(at, piece));
  }
  EXPECT_EQ(pipe.finish(sa), direct(a));
  EXPECT_EQ(pipe.finish(sb), direct(b));
  // and each starts over after its digest
  pipe.feed(sa, "abc");
  EXPECT_EQ(sha256_hex(pipe.finish(sa)), abc_hash);
  EXPECT_EQ(sha256_hex(pipe.finish(sb)), empty_hash);
}

std::string manifest_text(const std::vector<std::string>& lines) {
  std::string out = "# packsync pack manifest 1\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Manifest, ReadsItsLines) {
  const auto m = pack_manifest::parse(
      manifest_text({abc_hash + "\t3\tsounds/Zarnith/a b.wav", "# a comment", "", empty_hash + "\t0\tsettings.set"}),
      false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
  const manifest_file* a = m->find("sounds/Zarnith/a b.wav");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(sha256_hex(a->sha256), abc_hash);
  // the local form of the same path
  EXPECT_EQ(m->find("sounds\\Zarnith\\a b.wav"), a);
  EXPECT_FALSE(m->find("sounds/zarnith/a b.wav"));
  EXPECT_TRUE(m->find("settings.set"));
  // letter case folded where the file system ignores it
  const auto folded = pack_manifest::parse(manifest_text({abc_hash + "\t3\tSounds/A.wav"}), true);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(folded->find("sounds\\a.WAV"));
  // an empty pack, and Windows line ends
  EXPECT_TRUE(pack_manifest::parse(manifest_text({}), false));
  EXPECT_TRUE(pack_manifest::parse("# packsync pack manifest 1\r\n" + abc_hash + "\t3\ta.wav\r\n", false));
}

TEST(Manifest, RefusesAnythingElse) {
  const std::string good = abc_hash + "\t3\ta.wav";
  const std::vector<std::string> bad = {
      "",
      "<html><body>Not Found</body></html>\n",
      good + "\n",  // no first line
      "# packsync pack manifest 2\n" + good + "\n",
      manifest_text({abc_hash + " 3 a.wav"}),
      manifest_text({abc_hash + "\t3"}),
      manifest_text({abc_hash + "\t3\t"}),
      manifest_text({abc_hash + "\t-3\ta.wav"}),
      manifest_text({abc_hash + "\t3x\ta.wav"}),
      manifest_text({abc_hash + "\t99999999999999999999999\ta.wav"}),
      manifest_text({abc_hash.substr(1) + "\t3\ta.wav"}),
      manifest_text({good, empty_hash + "\t0\ta.wav"}),
  };
  for (const auto& text : bad) EXPECT_FALSE(pack_manifest::parse(text, false)) << text;
  // the same name in two letter cases is one file twice where case is folded
  EXPECT_TRUE(pack_manifest::parse(manifest_text({good, empty_hash + "\t0\tA.wav"}), false));
  EXPECT_FALSE(pack_manifest::parse(manifest_text({good, empty_hash + "\t0\tA.wav"}), true));
}

TEST(Manifest, SequenceFromTheTrustedComment) {
  struct row {
    const char* comment;
    std::optional<std::uint64_t> want;
  };
  for (const row& r : std::vector<row>{
           {"sequence:42", 42},
           {"timestamp:1700000000\tfile:soundpacklist.manifest\thashed", 1700000000},
           {"timestamp:5 sequence:7", 7},
           {"sequence:7 timestamp:5", 7},
           {"sequence:x timestamp:5", std::nullopt},
           {"a comment of the host's", std::nullopt},
           {"", std::nullopt},
           {"sequence:-1", std::nullopt},
       })
    EXPECT_EQ(sequence_of(r.comment), r.want) << r.comment;
}

TEST(SequenceStore, KeepsTheNewestPerPackInTheUsersDataFolder) {
  packsync::testing::temp_folder home("seqstore");
  packsync::testing::scoped_env data("XDG_DATA_HOME", (home.path / "data" / "deeper").string());
  const std::string store = sequence_store_path("");
  EXPECT_EQ(store, (home.path / "data" / "deeper" / "packsync" / "pack-sequences.txt").string());
  EXPECT_FALSE(stored_sequence(store, "a"));
  store_sequence(store, "a", 5);
  store_sequence(store, "b", 9);
  store_sequence(store, "a", 6);
  EXPECT_EQ(stored_sequence(store, "a"), 6u);
  EXPECT_EQ(stored_sequence(store, "b"), 9u);
  EXPECT_EQ(packsync::testing::slurp(store), "a\t6\nb\t9\n");
  // Without XDG_DATA_HOME: ~/.local/share.
  packsync::testing::scoped_env none("XDG_DATA_HOME", "");
  packsync::testing::scoped_env h("HOME", home.str());
  EXPECT_EQ(sequence_store_path(""), home.str() + "/.local/share/packsync/pack-sequences.txt");
}

// The pack list step against the test server, with manifests signed by keys made now.
class SignedList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new packsync::testing::temp_folder("keys");
    host_ = new packsync::testing::minisign_key(keys_->path, "host");
    other_ = new packsync::testing::minisign_key(keys_->path, "other");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete host_;
    delete keys_;
  }
  void SetUp() override {
    st_.settings.pack_list_url = server_.url("/soundpacklist.php");
    st_.settings.ca_bundle = server_.ca_file();
    st_.settings.sequence_store = (data_.path / "sequences.txt").string();
    server_.route("/soundpacklist.php", {.body = list_});
  }
  void serve(const std::string& manifest, const std::string& signature) {
    server_.route("/soundpacklist.manifest", {.body = manifest});
    server_.route("/soundpacklist.manifest.minisig", {.body = signature});
  }
  // Runs the step; the failure text, or "" when it finished.
  std::string run() {
    st_.files.clear();
    st_.manifest.reset();
    get_files(st_);
    const auto r = st_.prg.read();
    if (r.failed) return r.text;
    EXPECT_EQ(r.value, progress::done);
    return "";
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  static packsync::testing::temp_folder* keys_;
  static packsync::testing::minisign_key* host_;
  static packsync::testing::minisign_key* other_;
  https_server& server_ = https_server::get();
  packsync::testing::temp_folder data_{"seq"};
  run_state st_;
  const std::string list_ = R"([["sounds","directory"],["sounds/a.wav",1700000000]])";
  const std::string manifest_ = manifest_text({abc_hash + "\t3\tsounds/a.wav"});
};
packsync::testing::temp_folder* SignedList::keys_ = nullptr;
packsync::testing::minisign_key* SignedList::host_ = nullptr;
packsync::testing::minisign_key* SignedList::other_ = nullptr;

TEST_F(SignedList, AGoodManifestIsKeptAndItsSequenceRecorded) {
  st_.settings.pack_key = host_->line();
  for (const bool legacy : {true, false}) {
    serve(manifest_, host_->sign(manifest_, legacy ? "sequence:10" : "sequence:11", legacy));
    ASSERT_EQ(run(), "");
    ASSERT_TRUE(st_.manifest);
    EXPECT_TRUE(st_.manifest->is_signed);
    EXPECT_TRUE(st_.manifest->find("sounds/a.wav"));
    EXPECT_EQ(st_.files.size(), 2u);
  }
  EXPECT_NE(packsync::testing::slurp(st_.settings.sequence_store).find("\t11\n"), std::string::npos);
  // The same manifest again is fine: the next run fetches what the last one did.
  ASSERT_EQ(run(), "");
  // minisign's own trusted comment (its time) serves as the sequence too.
  serve(manifest_, host_->sign(manifest_, "timestamp:1800000000\tfile:soundpacklist.manifest\thashed"));
  EXPECT_EQ(run(), "");
}

TEST_F(SignedList, WithTheKeyAnUntrustedManifestFailsAndChangesNothing) {
  st_.settings.pack_key = host_->line();
  serve(manifest_, host_->sign(manifest_, "sequence:20"));
  ASSERT_EQ(run(), "");
  const std::string stored = packsync::testing::slurp(st_.settings.sequence_store);

  std::string altered = manifest_;
  altered[altered.size() - 3] ^= 1;
  struct row {
    const char* what;
    std::optional<std::string> manifest, signature;
  };
  const std::vector<row> rows = {
      {"signed by another key", manifest_, other_->sign(manifest_, "sequence:21")},
      {"altered by one byte", altered, host_->sign(manifest_, "sequence:21")},
      {"no manifest", std::nullopt, host_->sign(manifest_, "sequence:21")},
      {"no signature", manifest_, std::nullopt},
      {"replayed older", manifest_, host_->sign(manifest_, "sequence:19")},
      {"no sequence", manifest_, host_->sign(manifest_, "a comment")},
      {"not a manifest", "hello\n", host_->sign("hello\n", "sequence:22")},
      {"a garbage signature", manifest_, "<html>404</html>"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    server_.reset();
    server_.route("/soundpacklist.php", {.body = list_});
    server_.route("/soundpacklist.manifest", r.manifest ? reply{.body = *r.manifest} : reply{.status = 404});
    server_.route("/soundpacklist.manifest.minisig", r.signature ? reply{.body = *r.signature} : reply{.status = 404});
    EXPECT_EQ(run(), manifest_failure);
    EXPECT_TRUE(st_.files.empty());
    EXPECT_FALSE(st_.manifest);
    EXPECT_EQ(packsync::testing::slurp(st_.settings.sequence_store), stored);
    // The list, the manifest and its signature were asked for, and nothing else.
    EXPECT_EQ(targets().size(), 3u);
  }
  // The pack list's own failure keeps its text.
  server_.route("/soundpacklist.php", {.status = 500, .body = "oops"});
  serve(manifest_, host_->sign(manifest_, "sequence:30"));
  EXPECT_EQ(run(), pack_list_failure);
}

TEST_F(SignedList, WithoutAKeyAManifestIsUsedWhenThereAndTodaysRunWhenNot) {
  // no manifest at all: the list alone, as before manifests, and no signature is asked for
  server_.route("/soundpacklist.manifest", {.status = 404, .body = "not found"});
  ASSERT_EQ(run(), "");
  EXPECT_FALSE(st_.manifest);
  EXPECT_EQ(st_.files.size(), 2u);
  for (const auto& t : targets()) EXPECT_EQ(t.find(".minisig"), std::string::npos) << t;
  // a manifest without a signature guards against transport faults
  server_.route("/soundpacklist.manifest", {.body = manifest_});
  ASSERT_EQ(run(), "");
  ASSERT_TRUE(st_.manifest);
  EXPECT_FALSE(st_.manifest->is_signed);
  // something else at the manifest's URL (a host's catch-all page) is no manifest
  server_.route("/soundpacklist.manifest", {.body = "<html>Welcome!</html>"});
  ASSERT_EQ(run(), "");
  EXPECT_FALSE(st_.manifest);
  EXPECT_EQ(st_.files.size(), 2u);
}

}  // namespace
