/*
 * Chooses where the update log goes, writes it, and words the closing message from the same lines.
 * Those lines are the only record of failure here: end_message counts them through failure_count,
 * so a failed change is told to the player only if its line begins with "Error! ", capital letter,
 * exclamation mark and space included.
 */
#include "updater/steps/logfile.h"

#include "updater/fs/fs.h"
#include "updater/steps/text.h"

namespace packsync {

std::string log_path() {
  static constexpr const char* name = "Zarnith Soundpack update Log.txt";
  // Where the player finds their documents, also when OneDrive or the player has moved the folder.
  if (auto documents = fs::known_documents()) return make(*documents, "\\", name);
  return make(fs::expand_home("~\\documents\\"), name);
}

std::string log_document() { return fs::os_path(log_path()); }

void write_log(const std::string& path, const std::vector<std::string>& lines) {
  std::string bytes;
  // An empty line in the log still gives its "\n".
  for (const auto& line : lines) bytes += make(line, "\n");
  fs::write_all(path, bytes);
}

size_t failure_count(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const auto& line : lines)
    if (line.starts_with("Error! ")) ++n;
  return n;
}

std::string end_message(const std::vector<std::string>& lines) {
  const size_t failed = failure_count(lines);
  if (failed == 0) return "I'm all done! You now have a fully updated soundpack! enjoy!";
  return "I'm finished, but I couldn't make " + std::to_string(failed) +
         " of the changes. Please write the log file and look for the lines that start with Error!";
}

}  // namespace packsync
