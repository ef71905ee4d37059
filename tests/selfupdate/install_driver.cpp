// The self-update's install as get_release makes it once the zip is downloaded and checked,
// alone in a process of its own, so that the tests can kill it or fail it at any file operation:
//   install_driver ROOT RUNNING VERSION ZIP
// Exit status 0 once the version is on trial, 1 for a damaged zip or a failed write, 2 for a disk
// without room.
#include <fstream>
#include <iterator>
#include <string>

#include "updater/selfupdate/self_update.h"

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  std::ifstream in(argv[4], std::ios::binary);
  const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  switch (packsync::install_release(argv[1], argv[2], argv[3], zip)) {
    case packsync::installed::on_trial: return 0;
    case packsync::installed::damaged: return 1;
    case packsync::installed::no_room: return 2;
  }
  return 1;
}
