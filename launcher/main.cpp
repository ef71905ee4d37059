#include "updater/entry.h"

int main() { return packsync::main() ; }
