// make, and list_all over real scratch folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "updater/fs/fs.h"
#include "updater/steps/listing.h"
#include "updater/steps/text.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;

TEST(Make, JoinsPiecesWithNothingAddedOrTaken) {
  EXPECT_EQ(make(), "");
  EXPECT_EQ(make(u8"create", u8": ", std::string("Zarnith\\a b.wav ")), "create: Zarnith\\a b.wav ");
  EXPECT_EQ(make(u8"\u00e9"), "\xC3\xA9");
  // a byte string that is not UTF-8 passes unchanged
  EXPECT_EQ(make(std::string("\xFF\x00x", 3), '\\'), std::string("\xFF\x00x\\", 4));
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = scratch_.path;
  }

  // Makes a VIPMud folder named `name` holding `files` (with times) and `folders`.
  std::string vip(const std::string& name, const std::vector<std::pair<std::string, double>>& files,
                  const std::vector<std::string>& folders) {
    const stdfs::path v = base_ / name;
    stdfs::create_directories(v);
    for (const auto& f : folders) stdfs::create_directories(v / f);
    for (const auto& [f, t] : files) {
      stdfs::create_directories((v / f).parent_path());
      std::ofstream(v / f) << f;
      fs::set_modified((v / f).string(), t);
    }
    return v.string();
  }

  packsync::testing::temp_folder scratch_{"listing"};
  stdfs::path base_;
};

size_t position(const std::vector<listing_entry>& list, const std::string& path) {
  return static_cast<size_t>(std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.path == path; }) - list.begin());
}

TEST_F(Listing, EmptyFolderGivesNothing) {
  const std::string v = vip("VipMud", {}, {"Zarnith"});
  EXPECT_TRUE(list_all(v, make(v, "\\Zarnith")).empty());
}

// Which of a.wav and sub the file system lists first is its own business; what holds either way
// is that each folder's entry comes right before the entries below it.
TEST_F(Listing, FoldersComeBeforeTheirContentsWithPathsBelowTheVipFolder) {
  const std::string v = vip("VipMud", {{"Zarnith/a.wav", 1000.5}, {"Zarnith/sub/b.wav", 2000}}, {"Zarnith/empty"});
  const auto list = list_all(v, make(v, "\\Zarnith"));

  std::vector<listing_entry> sorted = list;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const std::vector<listing_entry> expected = {
      {"Zarnith\\a.wav", 1000.5},
      {"Zarnith\\empty", "directory"},
      {"Zarnith\\sub", "directory"},
      {"Zarnith\\sub\\b.wav", 2000.0},
  };
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(position(list, "Zarnith\\sub") + 1, position(list, "Zarnith\\sub\\b.wav"));
}

TEST_F(Listing, NonAsciiVipFolderIsCutByItsByteLength) {
  // "Vïp Mud" and "é" are longer in bytes than in characters
  const std::string v = vip("Documents/V\u00efp M\u00fad", {{"sounds/Zarnith/\u00e9t\u00e9.wav", 1234}}, {});
  const auto list = list_all(v, make(v, "\\sounds"));
  const std::vector<listing_entry> expected = {
      {"sounds\\Zarnith", "directory"},
      {"sounds\\Zarnith\\\xC3\xA9t\xC3\xA9.wav", 1234.0},
  };
  EXPECT_EQ(list, expected);
}

}  // namespace
