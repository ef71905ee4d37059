/*
 * Joins the log lines in memory and hands them to one file write.
 */
#include "updater/logfile.h"

#include "updater/fs.h"
#include "updater/text.h"

namespace packsync {

std::string log_path() { return fs::expand_home("~\\documents\\Zarnith Soundpack update Log.txt"); }

void write_log(const std::string& path, const std::vector<std::string>& lines) {
  std::string bytes;
  // Lines "a" and "b" become "a\nb\n", the last one terminated too.
  for (const auto& line : lines) bytes += make(line, "\n");
  fs::write_all(path, bytes);
}

}  // namespace packsync
