/*
 * Hands the whole start to launch() and exits with its status.
 */
#include "launcher/launch.h"

int main() { return packsync::launcher::launch(); }
