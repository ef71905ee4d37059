// What one mark in the review list carries with it, over paths that look alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/steps/review.h"

namespace {

using namespace packsync;
using rows = std::vector<size_t>;
const std::string dir = "directory";

// A folder's row reaches exactly the rows below it: not a file or folder whose name only begins
// with the folder's ("ships two.wav", "ships0", "shipsX"), in whatever order the rows come, with
// "\" or "/" between components.
TEST(ReviewRows, AFolderReachesExactlyTheRowsBelowIt) {
  const change_list files = {
      {"s/ships/deck/bell.wav", 1.0, "create"},  // 0, before its folders
      {"s/ships", dir, dir},                    // 1
      {"s/ships two.wav", 1.0, "create"},       // 2
      {"s/ships0", dir, dir},                   // 3
      {"s/ships/deck", dir, dir},               // 4
      {"s/shipsX/a.wav", 1.0, "create"},        // 5
      {"s/ships/horn.wav", 1.0, "update"},      // 6
      {"s\\ships\\old.wav", 1.0, "delete"},     // 7: a deletion below a folder to make
      {"s/sh", dir, dir},                       // 8
  };
  const review_rows review(files, false);
  const std::vector<bool> none(files.size(), false);
  EXPECT_EQ(review.flip(1, none), (rows{1, 0, 4, 6, 7}));
  EXPECT_EQ(review.flip(4, none), (rows{4, 0}));
  EXPECT_EQ(review.flip(8, none), (rows{8}));
  EXPECT_EQ(review.flip(3, none), (rows{3}));
  EXPECT_EQ(review.flip(2, none), (rows{2}));

  // Taking back the bell brings back its two folders, nothing beside them.
  std::vector<bool> out(files.size(), true);
  EXPECT_EQ(review.flip(0, out), (rows{0, 1, 4}));
  // Taking back a folder brings back what is below it and the folders above it.
  EXPECT_EQ(review.flip(4, out), (rows{4, 1, 0}));
}

// Below a folder that the pack dropped only the deletions go along: a row the pack still puts
// there (a list that lacks the folder's own entry) is the pack's, not the player's to keep.
TEST(ReviewRows, AFolderDeletionTakesOnlyDeletionsAlong) {
  const change_list files = {
      {"Z\\old\\a.wav", 1.0, "delete"},
      {"Z/old/new.wav", 1.0, "create"},
      {"Z\\old\\deep\\b.wav", 1.0, "delete"},
      {"Z\\old\\deep", dir, "delete"},
      {"Z\\old", dir, "delete"},
      {"Z\\older.wav", 1.0, "delete"},
  };
  const review_rows review(files, false);
  const std::vector<bool> none(files.size(), false);
  EXPECT_EQ(review.flip(4, none), (rows{4, 0, 2, 3}));
  EXPECT_TRUE(review.is_folder(3));
  EXPECT_FALSE(review.is_folder(5));
  // Taking back a file's deletion needs no folder back: a folder left is no failure.
  std::vector<bool> marked = {true, false, true, true, true, false};
  EXPECT_EQ(review.flip(0, marked), (rows{0}));
}

TEST(ReviewRows, LetterCaseCountsOnlyWhereTheFileSystemIgnoresIt) {
  const change_list files = {{"Sounds/Ships", dir, dir}, {"sounds/ships/horn.wav", 1.0, "create"}};
  const std::vector<bool> none(files.size(), false);
  EXPECT_EQ(review_rows(files, true).flip(0, none), (rows{0, 1}));
  EXPECT_EQ(review_rows(files, false).flip(0, none), (rows{0}));
}

}  // namespace
