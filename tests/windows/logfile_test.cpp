// The update log file on Windows: in the Documents folder that Windows knows, wherever it has
// been moved, and written byte for byte, "\n" without a carriage return.
#include <gtest/gtest.h>

#include "support.h"
#include "updater/fs/fs.h"
#include "updater/steps/logfile.h"

namespace packsync {
namespace {

TEST(WindowsLogFile, LandsInTheDocumentsFolderThatWindowsKnowsAsRawBytes) {
  wintest::temp_folder t;
  const std::string profile = t / "J\xC3\xBCrgen";
  fs::make_folder(profile);
  fs::make_folder(profile + "\\Documents");
  wintest::scoped_env user(L"USERPROFILE", profile);
  // OneDrive's folder backup moves Documents out of the profile folder.
  const std::string moved = profile + "\\OneDrive\\Dokumente \xE2\x99\xAA";
  fs::make_folder(profile + "\\OneDrive");
  fs::make_folder(moved);
  wintest::scoped_documents documents(moved);

  const std::string path = log_path();
  EXPECT_EQ(path, moved + "\\Zarnith Soundpack update Log.txt");
  write_log(path, {"Success! Update sounds/Zarnith/\xE2\x99\xAA.wav", "Error! Unable to delete sounds\\old.wav"});
  EXPECT_EQ(wintest::bytes_of(moved + "\\Zarnith Soundpack update Log.txt"),
            "Success! Update sounds/Zarnith/\xE2\x99\xAA.wav\nError! Unable to delete sounds\\old.wav\n");
  EXPECT_TRUE(fs::list_names(profile + "\\Documents").empty()) << "the log went to the profile's Documents folder";
  EXPECT_EQ(log_document(), path);

  write_log(path, {});
  EXPECT_EQ(wintest::bytes_of(path), "");
}

}  // namespace
}  // namespace packsync
