#pragma once
// The update log file in the player's Documents folder.
#include <cstddef>
#include <string>
#include <vector>

namespace packsync {

// "Zarnith Soundpack update Log.txt" in the Documents folder that Windows knows; on other
// systems, or when Windows cannot say, in the documents folder below the home folder.
std::string log_path();
// The same file as the system's own programs name it, for handing to the shell to open.
std::string log_document();

// Creates or replaces the file with each line followed by one "\n", as raw bytes; an empty log
// gives an empty file. Throws fs::fs_error when the file cannot be written.
void write_log(const std::string& path, const std::vector<std::string>& lines);

// How many lines of the update log tell of a change that could not be made: those that start
// with "Error! ".
size_t failure_count(const std::vector<std::string>& lines);

// What the end box says: that all is done, or how many changes could not be made.
std::string end_message(const std::vector<std::string>& lines);

}  // namespace packsync
