// The update log file on Windows: in the profile's Documents folder, whatever its letter case,
// and written byte for byte, "\n" without a carriage return.
#include <gtest/gtest.h>

#include "support.h"
#include "updater/fs.h"
#include "updater/logfile.h"

namespace packsync {
namespace {

TEST(WindowsLogFile, LandsInTheProfilesDocumentsFolderAsRawBytes) {
  wintest::temp_folder t;
  const std::string profile = t / "J\xC3\xBCrgen";
  fs::make_folder(profile);
  fs::make_folder(profile + "\\Documents");
  wintest::scoped_env user(L"USERPROFILE", profile);

  const std::string path = log_path();
  EXPECT_EQ(path, profile + "\\documents\\Zarnith Soundpack update Log.txt");
  write_log(path, {"Success! Update sounds/Zarnith/\xE2\x99\xAA.wav", "Error! Unable to delete sounds\\old.wav"});

  // "documents" and "Documents" are one folder on Windows.
  EXPECT_EQ(wintest::bytes_of(profile + "\\Documents\\Zarnith Soundpack update Log.txt"),
            "Success! Update sounds/Zarnith/\xE2\x99\xAA.wav\nError! Unable to delete sounds\\old.wav\n");

  write_log(path, {});
  EXPECT_EQ(wintest::bytes_of(path), "");
}

}  // namespace
}  // namespace packsync
