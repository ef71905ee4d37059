// Signatures made by the real minisign tool, with keys made at test time, checked by our verifier.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/minisign_keys.h"
#include "tests/support/scratch.h"
#include "updater/trust/minisign.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;

void run(const std::string& command) { packsync::testing::run_quietly(command); }
using packsync::testing::slurp;
using packsync::testing::spill;

using keypair = packsync::testing::minisign_key;

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new packsync::testing::temp_folder("minisign");
    host_ = new keypair(dir_->path, "host");
    other_ = new keypair(dir_->path, "other");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete host_;
    delete dir_;
  }

  // Signs `message` with `key` and gives the .minisig file's text.
  static std::string sign(const std::string& message, const keypair& key, const std::string& comment, bool legacy) {
    const stdfs::path file = dir_->path / "manifest.txt";
    spill(file, message);
    stdfs::remove(dir_->path / "manifest.txt.minisig");
    run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + key.sec.string() + "' -t '" + comment +
        "' -m '" + file.string() + "'");
    return slurp(dir_->path / "manifest.txt.minisig");
  }

  static minisign::public_key host_key() {
    const auto key = minisign::parse_public_key(slurp(host_->pub));
    EXPECT_TRUE(key);
    return key.value_or(minisign::public_key{});
  }

  static packsync::testing::temp_folder* dir_;
  static keypair* host_;
  static keypair* other_;
};
packsync::testing::temp_folder* Minisign::dir_ = nullptr;
keypair* Minisign::host_ = nullptr;
keypair* Minisign::other_ = nullptr;

const std::string message = "sounds/door.wav\t1234\t" + std::string(64, 'a') + "\nzarnith.mud\t5\t" +
                            std::string(64, 'b') + "\n";

TEST_F(Minisign, PublicKeyFromTheFileOrItsBase64Line) {
  const std::string file = slurp(host_->pub);
  const auto whole = minisign::parse_public_key(file);
  ASSERT_TRUE(whole);
  const std::string line = file.substr(file.find('\n') + 1);
  const auto alone = minisign::parse_public_key(line.substr(0, line.find('\n')));
  ASSERT_TRUE(alone);
  EXPECT_EQ(whole->id, alone->id);
  EXPECT_EQ(whole->key, alone->key);
  const auto other = minisign::parse_public_key(slurp(other_->pub));
  ASSERT_TRUE(other);
  EXPECT_NE(whole->key, other->key);

  for (const std::string& bad : std::vector<std::string>{"", "untrusted comment: nothing else\n", "not base64 at all",
                                                         "RWQ=", line.substr(0, 40), "untrusted comment: x\n" + line.substr(1)})
    EXPECT_FALSE(minisign::parse_public_key(bad)) << bad;
}

// Both forms that minisign writes: the prehashed one (its default) and the legacy one (-l).
TEST_F(Minisign, GoodSignaturesGiveTheTrustedComment) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = sign(message, *host_, "sequence 42", legacy);
    EXPECT_EQ(sig.substr(sig.find('\n') + 1, 2), legacy ? "RW" : "RU");  // "Ed" and "ED" in base64
    const auto ok = minisign::verify(host_key(), message, sig);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->trusted_comment, "sequence 42");

    // The same file with Windows line breaks, as a host's editor may leave it.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_TRUE(minisign::verify(host_key(), message, crlf));
  }
}

TEST_F(Minisign, AnyChangeFails) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string sig = sign(message, *host_, "sequence 42", legacy);

    // one byte of the message altered, anywhere
    for (const std::size_t at : {std::size_t{0}, message.size() / 2, message.size() - 1}) {
      std::string altered = message;
      altered[at] ^= 1;
      EXPECT_FALSE(minisign::verify(host_key(), altered, sig)) << "byte " << at;
    }
    EXPECT_FALSE(minisign::verify(host_key(), message + "x", sig));
    EXPECT_FALSE(minisign::verify(host_key(), message.substr(1), sig));

    // signed by another key; and the other key's signature with our key id written over its own
    const std::string foreign = sign(message, *other_, "sequence 42", legacy);
    EXPECT_FALSE(minisign::verify(host_key(), message, foreign));
    {
      auto other_key = minisign::parse_public_key(slurp(other_->pub));
      ASSERT_TRUE(other_key);
      other_key->key = host_key().key;  // the other key's id, our key's bytes
      EXPECT_FALSE(minisign::verify(*other_key, message, foreign));
    }

    // the trusted comment altered: a higher sequence written in by hand
    std::string comment = sig;
    const auto pos = comment.find("sequence 42");
    ASSERT_NE(pos, std::string::npos);
    comment.replace(pos, 11, "sequence 43");
    EXPECT_FALSE(minisign::verify(host_key(), message, comment));
    // (built by concatenation: GCC 12's -Wrestrict misreads an insert into a copy here)
    comment = sig.substr(0, pos + 11) + " " + sig.substr(pos + 11);
    EXPECT_FALSE(minisign::verify(host_key(), message, comment));

    // one character of the signature line changed
    std::string flipped = sig;
    const auto line = flipped.find('\n') + 20;
    flipped[line] = flipped[line] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(minisign::verify(host_key(), message, flipped));
  }
}

TEST_F(Minisign, GarbageFails) {
  const std::string sig = sign(message, *host_, "sequence 7", false);
  const auto nl1 = sig.find('\n');
  const auto nl2 = sig.find('\n', nl1 + 1);
  const std::string cases[] = {
      "",
      "garbage",
      std::string(1000, '\0'),
      "<html><body>404 Not Found</body></html>\n",
      sig.substr(0, nl2 + 1),                    // the trusted comment and global signature cut off
      sig.substr(nl1 + 1),                       // no untrusted comment line
      sig + "one line too many\n",
      "untrusted comment: x\n" + std::string(100, 'A') + "\ntrusted comment: x\n" + std::string(88, 'A') + "\n",
  };
  for (const auto& c : cases) EXPECT_FALSE(minisign::verify(host_key(), message, c)) << c.substr(0, 60);
  EXPECT_FALSE(minisign::verify(host_key(), message, sig + "\n\n"));
  EXPECT_TRUE(minisign::verify(host_key(), message, sig));
}

}  // namespace
