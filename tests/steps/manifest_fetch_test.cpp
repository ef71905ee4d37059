// The pack list step that fetches the pack manifest beside the list and checks it against a real
// minisign key, through the real test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "tests/support/minisign_keys.h"
#include "tests/support/scratch.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"
#include "updater/trust/manifest.h"
#include "updater/trust/sequence_store.h"
#include "updater/trust/sha256.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;
using packsync::test::https_server;
using packsync::test::reply;

const std::string abc_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string manifest_text(const std::vector<std::string>& lines) {
  std::string out = "# packsync pack manifest 1\n";
  for (const auto& l : lines) out += l + "\n";
  return out;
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
  // The trusted comment's word that says the manifest is for this pack.
  std::string for_us() const { return "pack:" + st_.settings.pack_list_url; }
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
    serve(manifest_, host_->sign(manifest_, legacy ? "sequence:10 " + for_us() : "sequence:11 " + for_us(), legacy));
    ASSERT_EQ(run(), "");
    ASSERT_TRUE(st_.manifest);
    EXPECT_TRUE(st_.manifest->is_signed);
    EXPECT_TRUE(st_.manifest->find("sounds/a.wav"));
    EXPECT_EQ(st_.files.size(), 2u);
  }
  EXPECT_NE(packsync::testing::slurp(st_.settings.sequence_store).find("\t11\t"), std::string::npos);
  // The same manifest again is fine: the next run fetches what the last one did.
  ASSERT_EQ(run(), "");
  // minisign's own trusted comment (its time) serves as the sequence too.
  serve(manifest_, host_->sign(manifest_, "timestamp:1800000000\tfile:soundpacklist.manifest\t" + for_us()));
  EXPECT_EQ(run(), "");
}

TEST_F(SignedList, WithTheKeyAnUntrustedManifestFailsAndChangesNothing) {
  st_.settings.pack_key = host_->line();
  serve(manifest_, host_->sign(manifest_, "sequence:20 " + for_us()));
  ASSERT_EQ(run(), "");
  const std::string stored = packsync::testing::slurp(st_.settings.sequence_store);

  std::string altered = manifest_;
  altered[altered.size() - 3] ^= 1;
  // A pair that does not belong together may be a host copying it, one file and then the other:
  // when the server gives no time for them, or says one changed just now, the list and the pair
  // are asked for once more, a moment later, before the refusal. A pair that has not changed for a
  // day, a replay and a signed pair that holds no manifest are refused at the first look.
  st_.settings.retry.manifest_recheck = std::chrono::milliseconds(100);
  const std::vector<std::pair<std::string, std::string>> day_old = {
      {"Date", "Tue, 01 Dec 2026 12:00:00 GMT"}, {"Last-Modified", "Mon, 30 Nov 2026 12:00:00 GMT"}};
  const std::vector<std::pair<std::string, std::string>> just_now = {
      {"Date", "Tue, 01 Dec 2026 12:00:00 GMT"}, {"Last-Modified", "Tue, 01 Dec 2026 11:59:58 GMT"}};
  struct row {
    const char* what;
    std::optional<std::string> manifest, signature;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t asked;  // the list, the manifest and its signature, once or twice, and nothing else
  };
  const std::vector<row> rows = {
      {"signed by another key", manifest_, other_->sign(manifest_, "sequence:21 " + for_us()), {}, 6},
      {"altered by one byte", altered, host_->sign(manifest_, "sequence:21 " + for_us()), {}, 6},
      {"altered by one byte, just now", altered, host_->sign(manifest_, "sequence:21 " + for_us()), just_now, 6},
      {"altered by one byte, a day ago", altered, host_->sign(manifest_, "sequence:21 " + for_us()), day_old, 3},
      {"no manifest", std::nullopt, host_->sign(manifest_, "sequence:21 " + for_us()), {}, 6},
      {"no signature", manifest_, std::nullopt, {}, 6},
      {"replayed older", manifest_, host_->sign(manifest_, "sequence:19 " + for_us()), {}, 3},
      {"no sequence", manifest_, host_->sign(manifest_, "a comment"), {}, 3},
      {"not a manifest", "hello\n", host_->sign("hello\n", "sequence:22 " + for_us()), {}, 3},
      // the same sequence is the same manifest
      {"another manifest under the same sequence", manifest_text({abc_hash + "\t4\tsounds/a.wav"}),
       host_->sign(manifest_text({abc_hash + "\t4\tsounds/a.wav"}), "sequence:20 " + for_us()), {}, 3},
      // signed for another pack
      {"the host's test pack", manifest_, host_->sign(manifest_, "sequence:21 pack:https://test.example/soundpacklist.php"),
       {}, 3},
      {"a pack of another name", manifest_, host_->sign(manifest_, "sequence:21 pack:zarnith-test"), {}, 3},
      // a manifest that names no pack could be any pack's that the key signs
      {"no pack named", manifest_, host_->sign(manifest_, "sequence:21\tfile:soundpacklist.manifest"), {}, 3},
      {"two packs named", manifest_, host_->sign(manifest_, "sequence:21 " + for_us() + " pack:zarnith-test"), {}, 3},
      {"a garbage signature", manifest_, "<html>404</html>", {}, 6},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    server_.reset();
    server_.route("/soundpacklist.php", {.body = list_});
    server_.route("/soundpacklist.manifest",
                  r.manifest ? reply{.body = *r.manifest, .headers = r.headers} : reply{.status = 404});
    server_.route("/soundpacklist.manifest.minisig",
                  r.signature ? reply{.body = *r.signature, .headers = r.headers} : reply{.status = 404});
    EXPECT_EQ(run(), manifest_failure);
    EXPECT_TRUE(st_.files.empty());
    EXPECT_FALSE(st_.manifest);
    EXPECT_EQ(packsync::testing::slurp(st_.settings.sequence_store), stored);
    EXPECT_EQ(targets().size(), r.asked);
  }
  // The pack list's own failure keeps its text.
  server_.route("/soundpacklist.php", {.status = 500, .body = "oops"});
  serve(manifest_, host_->sign(manifest_, "sequence:30 " + for_us()));
  EXPECT_EQ(run(), pack_list_failure);
}

// The pack's name the build knows stands for the list's URL; a store spoilt by a power cut keeps
// its protection through its copy, and with both spoilt nothing is let in.
TEST_F(SignedList, ThePacksNameServesAndADamagedStoreNeverForgetsWhatWasSeen) {
  st_.settings.pack_key = host_->line();
  st_.settings.pack_name = "zarnith";
  serve(manifest_, host_->sign(manifest_, "sequence:40 pack:zarnith"));
  ASSERT_EQ(run(), "");
  const std::string store = st_.settings.sequence_store;
  const auto spoil = [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(80, '\0'); };
  spoil(store);
  serve(manifest_, host_->sign(manifest_, "sequence:39 " + for_us()));
  EXPECT_EQ(run(), manifest_failure);
  serve(manifest_, host_->sign(manifest_, "sequence:40 " + for_us()));
  EXPECT_EQ(run(), "");
  spoil(store);
  spoil(sequence_store_copy(store));
  EXPECT_EQ(run(), manifest_failure);
  EXPECT_TRUE(st_.files.empty());
  // and a newer one too: nothing is known of what was seen
  serve(manifest_, host_->sign(manifest_, "sequence:41 " + for_us()));
  EXPECT_EQ(run(), manifest_failure);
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
