// packsync on Linux: runs the updater and, should it fail, offers to send an error report. (On
// Windows the program that the player starts is the launcher, launcher/launch.h.)
#include "launcher/entry.h"

int main() { return packsync_run(); }
