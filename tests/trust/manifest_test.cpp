// The pack manifest: its text, the hash and the hash pipe, and the per-user sequence store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/minisign_keys.h"
#include "tests/support/scratch.h"
#include "updater/trust/hash_pipe.h"
#include "updater/trust/manifest.h"
#include "updater/trust/sequence_store.h"
#include "updater/trust/sha256.h"

namespace {

using namespace packsync;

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
  EXPECT_FALSE(read_seen(store, "a").seen);
  EXPECT_TRUE(read_seen(store, "a").readable);
  const std::string h1(64, '1'), h2(64, '2');
  record_seen(store, "a", {5, h1});
  record_seen(store, "b", {9, h2});
  record_seen(store, "a", {6, h2});
  EXPECT_EQ(read_seen(store, "a").seen->sequence, 6u);
  EXPECT_EQ(read_seen(store, "a").seen->sha256_hex, h2);
  EXPECT_EQ(read_seen(store, "b").seen->sequence, 9u);
  const std::string text = "# packsync pack sequences 2\nb\t9\t" + h2 + "\na\t6\t" + h2 + "\n";
  EXPECT_EQ(packsync::testing::slurp(store), text);
  EXPECT_EQ(packsync::testing::slurp(sequence_store_copy(store)), text);
  // Without XDG_DATA_HOME: ~/.local/share.
  packsync::testing::scoped_env none("XDG_DATA_HOME", "");
  packsync::testing::scoped_env h("HOME", home.str());
  EXPECT_EQ(sequence_store_path(""), home.str() + "/.local/share/packsync/pack-sequences.txt");
}

// A store that a power cut, a full disk or another program spoilt falls back to its copy; when
// neither can be read, nothing is known, which is not the same as nothing seen.
TEST(SequenceStore, ADamagedStoreFallsBackToItsCopyAndNeverToNothingSeen) {
  packsync::testing::temp_folder dir("seqdamage");
  const std::string store = (dir.path / "seq.txt").string();
  const std::string copy = sequence_store_copy(store);
  const std::string h(64, 'a');
  const std::string good = "# packsync pack sequences 2\np\t7\t" + h + "\n";
  const std::string spoilt[] = {"", std::string(good.size(), '\0'), good.substr(0, good.size() - 3),
                                "# packsync pack sequences 2\np\tseven\t" + h + "\n", "garbage"};
  const auto put = [](const std::string& path, const std::optional<std::string>& text) {
    std::filesystem::remove_all(path);
    if (text) std::ofstream(path, std::ios::binary) << *text;
  };
  for (const std::string& bad : spoilt) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    put(store, bad);
    put(copy, good);
    EXPECT_EQ(read_seen(store, "p").seen->sequence, 7u);
    put(store, good);
    put(copy, bad);
    EXPECT_EQ(read_seen(store, "p").seen->sequence, 7u);
    put(store, bad);
    put(copy, bad);
    EXPECT_FALSE(read_seen(store, "p").readable);
    put(copy, std::nullopt);
    EXPECT_FALSE(read_seen(store, "p").readable);
    // a folder where the store goes cannot be read either
    put(store, std::nullopt);
    std::filesystem::create_directory(store);
    EXPECT_FALSE(read_seen(store, "p").readable);
  }
  // Only the store, or only its copy, or neither: what is there counts.
  put(store, std::nullopt);
  put(copy, good);
  EXPECT_EQ(read_seen(store, "p").seen->sequence, 7u);
  put(copy, std::nullopt);
  EXPECT_TRUE(read_seen(store, "p").readable);
  EXPECT_FALSE(read_seen(store, "p").seen);
  // The store's first shape, the sequence alone: read, and written again with the hash.
  put(store, "p\t7\nq\t3\n");
  EXPECT_EQ(read_seen(store, "p").seen->sequence, 7u);
  EXPECT_EQ(read_seen(store, "p").seen->sha256_hex, "");
  // Writing mends a spoilt store from its copy, every other pack's line kept.
  put(store, "garbage");
  put(copy, "# packsync pack sequences 2\nq\t3\t\np\t7\t" + h + "\n");
  record_seen(store, "p", {8, h});
  const std::string mended = "# packsync pack sequences 2\nq\t3\t\np\t8\t" + h + "\n";
  EXPECT_EQ(packsync::testing::slurp(store), mended);
  EXPECT_EQ(packsync::testing::slurp(copy), mended);
}

}  // namespace
