#include "updater/entry.h"

namespace packsync {
int main() { return 0; }
}  // namespace packsync
