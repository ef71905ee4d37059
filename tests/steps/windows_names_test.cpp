// Pack names that Windows cannot hold, and pack names that name one place.
#include <gtest/gtest.h>

#include <string>

#include "updater/steps/windows_names.h"

namespace packsync {
namespace {

// A device name counts by the part before the first dot, in any letter case and with trailing
// spaces dropped, so "nul.tar.gz" and "Con .wav" are refused. One digit must end it: "com1.wav" is
// refused, "com10.wav" is not. The UTF-8 superscripts ¹ and ³ count as digits too.
TEST(WindowsNames, NamesWindowsCannotHoldAreToldInEveryComponent) {
  const struct {
    // Control bytes are written as split literals because a hex escape takes in every hex digit
    // after it: "\x01b" would be the single byte 0x1B.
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
  for (const auto& c : cases) EXPECT_EQ(windows_cannot_hold(c.path), c.cannot) << c.path;
}

TEST(WindowsNames, TheFirstOfTwoEntriesForOnePlaceWinsAndTheLaterIsRefused) {
  // Index 2 repeats 1 and index 5 repeats 0 in another letter case; index 4 repeats 3 exactly. Its
  // stamp of 5.0 against 1.0 shows that order decides, not the newer stamp.
  const change_list pack = {
      {"Zarnith", directory_stamp, "directory"},
      {"Zarnith/Door.wav", 2.0, "create"},
      {"Zarnith/door.wav", 3.0, "create"},
      {"Zarnith/bell.wav", 1.0, "create"},
      {"Zarnith/bell.wav", 5.0, "create"},
      {"zarnith", directory_stamp, "directory"},
  };
  // Takes the list by value, so `pack` stays unmarked for both cases. Comparing whole lists also
  // shows that refused entries keep their position and other fields.
  const auto refused = [](change_list files, std::initializer_list<size_t> which) {
    for (size_t x : which) files[x].refused = true;
    return files;
  };
  change_list folded = pack;
  refuse_later_twins(folded, true);
  EXPECT_EQ(folded, refused(pack, {2, 4, 5}));
  // Where letter case makes two names, only the same path twice is one place.
  change_list exact = pack;
  refuse_later_twins(exact, false);
  EXPECT_EQ(exact, refused(pack, {4}));
  // A path refused already (it has no one spelling) takes no place from a later entry.
  change_list odd = {{"Zarnith/bell.wav", 1.0, "create", true}, {"Zarnith/bell.wav", 2.0, "create"}};
  // If the refused first entry did claim the path, the second would be refused as index 4 was
  // above, and neither would remain.
  refuse_later_twins(odd, false);
  EXPECT_FALSE(odd[1].refused);
}

}  // namespace
}  // namespace packsync
