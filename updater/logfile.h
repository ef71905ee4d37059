#pragma once
// The update log file in the player's Documents folder.
#include <string>
#include <vector>

namespace packsync {

// "Zarnith Soundpack update Log.txt" in the documents folder below the home folder.
std::string log_path();

// Creates or replaces the file with each line followed by one "\n", as raw bytes; an empty log
// gives an empty file. Throws fs::fs_error when the file cannot be written.
void write_log(const std::string& path, const std::vector<std::string>& lines);

}  // namespace packsync
