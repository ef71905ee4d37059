// Replacement files over real scratch folders: every name the file system takes can be installed,
// and the temporary file has one fixed shape that nothing else has.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch.h"
#include "updater/fs/fs.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// The file system takes names of up to 255 bytes; a temporary name longer than its target's
// would make the longest of them uninstallable, on every run.
TEST(Replacement, EveryNameTheFileSystemTakesInstallsThroughAShortTemporaryFile) {
  packsync::testing::temp_folder scratch{"replacement"};
  for (const size_t length : {size_t{1}, size_t{20}, size_t{240}, size_t{255}}) {
    SCOPED_TRACE(length);
    const stdfs::path folder = scratch.path / std::to_string(length);
    stdfs::create_directory(folder);
    const std::string target = folder.string() + "\\" + std::string(length, 'n');
    {
      fs::replacement r(target);
      r.write("new sound");
      const auto during = names_in(folder);
      ASSERT_EQ(during.size(), 1u);
      EXPECT_TRUE(fs::replacement::is_temporary_name(during[0])) << during[0];
      EXPECT_LE(during[0].size(), std::max<size_t>(length, 15));
      r.commit();
    }
    EXPECT_EQ(names_in(folder), std::vector<std::string>{std::string(length, 'n')});
    EXPECT_EQ(fs::read_all(target), "new sound");
  }
}

TEST(Replacement, AnUncommittedOneLeavesNothing) {
  packsync::testing::temp_folder scratch{"replacement"};
  { fs::replacement r(scratch.str() + "\\a.wav"); r.write("half"); }
  EXPECT_TRUE(names_in(scratch.path).empty());
}

TEST(Replacement, OnlyOurOwnTemporaryNamesHaveTheirShape) {
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {"~ps0123abcd.tmp", true},
      {"~psffffffff.tmp", true},
      {"~ps0123abc.tmp", false},        // a digit short
      {"~ps0123abcde.tmp", false},      // one too many
      {"~PS0123ABCD.TMP", false},       // we never write capitals
      {"~ps0123abcg.tmp", false},       // not hex
      {"~ps0123abcd.tmp.wav", false},
      {"x~ps0123abcd.tmp", false},
      {"~ps0123abcd.wav", false},
      {"a.wav.packsync-1234-5.tmp", true},  // the shape of earlier releases
      {"settings.set.packsync-1-0.tmp", true},
      {".packsync-1234-5.tmp", false},      // no target name before it
      {"a.wav.packsync-12x4-5.tmp", false},
      {"a.wav.packsync-1234.tmp", false},
      {"a.wav.packsync--5.tmp", false},
      {"a.wav.packsync-1234-.tmp", false},
      {"a.packsync-1-2.tmp.wav", false},
      {"~ps.tmp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::replacement::is_temporary_name(c.name), c.ours) << c.name;
}

}  // namespace
