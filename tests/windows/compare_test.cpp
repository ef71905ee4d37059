// The local comparison on Windows: paths that differ only in letter case name one file there, so
// they are paired, for every letter the file system itself folds.
#include <gtest/gtest.h>

#include "support.h"
#include "updater/steps/compare.h"
#include "updater/fs/fs.h"

namespace packsync {
namespace {

using wintest::temp_folder;

TEST(WindowsCompare, PackPathsPairWithLocalFilesOfAnotherLetterCase) {
  temp_folder t;
  const std::string vip = t / "VIPMud";
  fs::make_folder(vip);
  fs::make_folder(vip + "\\Zarnith");
  fs::make_folder(vip + "\\Zarnith\\Ships");
  fs::write_all(vip + "\\Zarnith\\Ships\\Engine.WAV", "old");
  fs::set_modified(vip + "\\Zarnith\\Ships\\Engine.WAV", 1000);
  fs::write_all(vip + "\\SOUNDS.INI", "old");
  fs::set_modified(vip + "\\SOUNDS.INI", 1000);

  run_state st;
  st.folder = vip;
  ASSERT_TRUE(build_settings().fold_case);
  st.files = {
      {"zarnith", directory_stamp, "directory"},
      {"zarnith/ships", directory_stamp, "directory"},
      {"zarnith/ships/engine.wav", 2000.0, "create"},
      {"sounds.ini", 1000.0, "create"},
  };
  load_local(st);
  EXPECT_EQ(st.prg.read().value, progress::done);
  // Nothing is fetched twice and nothing is deleted: the newer pack file is an update.
  EXPECT_EQ(st.files, (change_list{{"zarnith/ships/engine.wav", 2000.0, "update"}}));
}

// Each pair is paired exactly when the file system takes both names for one file.
TEST(WindowsCompare, PairingAgreesWithTheFileSystem) {
  struct pair {
    const char* on_disk;
    const char* in_pack;
  };
  const pair pairs[] = {
      {"\xC3\x89t\xC3\xA9.wav", "\xC3\xA9t\xC3\xA9.wav"},          // Été / été
      {"\xC3\x84rger.wav", "\xC3\xA4rger.wav"},                     // Ärger / ärger
      {"\xCE\xA9mega.wav", "\xCF\x89mega.wav"},                     // Ωmega / ωmega
      {"\xD0\x94om.wav", "\xD0\xB4om.wav"},                         // Дom / дom
      {"\xC5\xBB\xC3\xB3\xC5\x82w.wav", "\xC5\xBC\xC3\xB3\xC5\x82w.wav"},  // Żółw / żółw
      {"Stra\xC3\x9F" "e.wav", "strasse.wav"},                      // Straße / strasse
      {"\xC4\xB0" "ce.wav", "ice.wav"},                             // İce / ice
      {"\xD4\xB1.wav", "\xD5\xA1.wav"},                                 // Ա / ա
      {"\xD1\xA2.wav", "\xD1\xA3.wav"},                                 // Ѣ / ѣ
      {"\xE1\x82\xA0.wav", "\xE2\xB4\x80.wav"},                         // Ⴀ / ⴀ
      {"\xE1\xB2\x90.wav", "\xE1\x83\x90.wav"},                         // Ა / ა
      {"\xEF\xBC\xA1.wav", "\xEF\xBD\x81.wav"},                         // Ａ / ａ
      {"\xF0\x90\x90\x80.wav", "\xF0\x90\x90\xA8.wav"},                 // 𐐀 / 𐐨 (outside the BMP)
  };
  for (const pair& p : pairs) {
    SCOPED_TRACE(p.in_pack);
    temp_folder t;
    const std::string vip = t / "VIPMud";
    fs::make_folder(vip);
    fs::make_folder(vip + "\\Zarnith");
    fs::write_all(vip + "\\Zarnith\\" + p.on_disk, "x");
    fs::set_modified(vip + "\\Zarnith\\" + p.on_disk, 1000);
    const bool same_file = fs::exists(vip + "\\Zarnith\\" + p.in_pack);

    const change_list files{{std::string("Zarnith/") + p.in_pack, 1000.0, "create"}};
    const change_list got = reconcile(files, local_listing(vip), build_settings().fold_case);
    // Paired: the pack entry is satisfied and only the folder itself is left over as a deletion.
    const change_list paired{{"Zarnith", directory_stamp, "delete"}};
    EXPECT_EQ(got == paired, same_file);
  }
}

// Two pack names that differ only in letter case name one file here: the first in the pack list
// is fetched, once, the second is refused (its Error! line tells the host), and the run after it
// has nothing else to do.
TEST(WindowsCompare, CaseTwinsInThePackAreFetchedOnceThenLeftAlone) {
  temp_folder t;
  const std::string vip = t / "VIPMud";
  fs::make_folder(vip);
  fs::make_folder(vip + "\\Zarnith");
  const change_list pack = {
      {"Zarnith/Door.wav", 2000.0, "create"},
      {"Zarnith/door.wav", 3000.0, "create"},
  };
  run_state st;
  st.folder = vip;
  st.files = pack;
  load_local(st);
  const entry refused{"Zarnith/door.wav", 3000.0, "create", true};
  EXPECT_EQ(st.files, (change_list{{"Zarnith/Door.wav", 2000.0, "create"}, refused, {"Zarnith", directory_stamp, "delete"}}));
  // as the update pass leaves it
  fs::write_all(vip + "\\Zarnith\\Door.wav", "first");
  fs::set_modified(vip + "\\Zarnith\\Door.wav", 2000);
  st.files = pack;
  load_local(st);
  EXPECT_EQ(st.files, (change_list{refused, {"Zarnith", directory_stamp, "delete"}}));
}

}  // namespace
}  // namespace packsync
