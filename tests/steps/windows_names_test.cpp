// Pack names that Windows cannot hold, and pack names that name one place.
#include <gtest/gtest.h>

#include <string>

#include "updater/steps/windows_names.h"

namespace packsync {
namespace {

// The verdict covers the whole path: a bad folder in the middle counts as much as a bad last name,
// and both slashes part the components. A device name is expected to be told in any letter case
// and by what stands before the first dot, so "nul.tar.gz" and "Con .wav" are true while
// "console.wav" and "com10.wav" are false. A leading dot or space does no harm, a trailing one
// does.
TEST(WindowsNames, NamesWindowsCannotHoldAreToldInEveryComponent) {
  const struct {
    // Some literals are written in two pieces because a hex escape takes every hex digit that
    // follows: "\x01b" would be the one character 0x1B, not 0x01 and then "b".
    std::string path;
    bool cannot;
  } cases[] = {
      {"Zarnith/door.wav", false},
      {"Zarnith/door.wav.", true},
      {"Zarnith/bell.wav ", true},
      {"Zarnith/ships./horn.wav", true},
      {"Zarnith/ships /horn.wav", true},
      {"Zarnith\\ships.\\horn.wav", true},
      {"Zarnith/.hidden.wav", false},
      {"Zarnith/ leading space.wav", false},
      {"Zarnith/a:b.wav", true},
      {"Zarnith/a<b.wav", true},
      {"Zarnith/a>b.wav", true},
      {"Zarnith/a\"b.wav", true},
      {"Zarnith/a|b.wav", true},
      {"Zarnith/a?b.wav", true},
      {"Zarnith/a*b.wav", true},
      {std::string("Zarnith/a\x01" "b.wav"), true},
      {"Zarnith/a\tb.wav", true},
      {std::string("Zarnith/a\x7F" "b.wav"), true},
      {"Zarnith/con", true},
      {"Zarnith/CON.wav", true},
      {"Zarnith/Con .wav", true},
      {"Zarnith/nul.tar.gz", true},
      {"prn/a.wav", true},
      {"Zarnith/aux", true},
      {"Zarnith/com1.wav", true},
      {"Zarnith/COM0", true},
      {"Zarnith/lpt9.ogg", true},
      {"Zarnith/com\xC2\xB9.wav", true},
      {"Zarnith/lpt\xC2\xB3", true},
      {"Zarnith/com10.wav", false},
      {"Zarnith/console.wav", false},
      {"Zarnith/icon.wav", false},
      {"Zarnith/nul_", false},
      {"Zarnith/lpt.wav", false},
      {"Zarnith/m\xC3\xBAsica \xE2\x99\xAA.wav", false},
      {"renamethisto(character.mud to easy fix install the sound pack, see the read me for more information).mud", false},
      {"Zarnith", false},
  };
  // EXPECT lets the rest of the table run after a mismatch, and the path printed tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(windows_cannot_hold(c.path), c.cannot) << c.path;
}

TEST(WindowsNames, TheFirstOfTwoEntriesForOnePlaceWins) {
  // The later twins carry higher stamps (3.0 after 2.0, 5.0 after 1.0), so a rule that kept the
  // newest entry would fail here.
  const change_list pack = {
      {"Zarnith", directory_stamp, "directory"},
      {"Zarnith/Door.wav", 2.0, "create"},
      {"Zarnith/door.wav", 3.0, "create"},
      {"Zarnith/bell.wav", 1.0, "create"},
      {"Zarnith/bell.wav", 5.0, "create"},
      {"zarnith", directory_stamp, "directory"},
  };
  // With true, letter case is ignored: of six entries three stay, in their old order, and the
  // folder "zarnith" goes as well as the files. With false only the second bell.wav goes, which
  // leaves five.
  EXPECT_EQ(drop_later_twins(pack, true), (change_list{{"Zarnith", directory_stamp, "directory"},
                                                       {"Zarnith/Door.wav", 2.0, "create"},
                                                       {"Zarnith/bell.wav", 1.0, "create"}}));
  // Where letter case makes two names, only the same path twice is one place.
  EXPECT_EQ(drop_later_twins(pack, false), (change_list{{"Zarnith", directory_stamp, "directory"},
                                                        {"Zarnith/Door.wav", 2.0, "create"},
                                                        {"Zarnith/door.wav", 3.0, "create"},
                                                        {"Zarnith/bell.wav", 1.0, "create"},
                                                        {"zarnith", directory_stamp, "directory"}}));
}

}  // namespace
}  // namespace packsync
