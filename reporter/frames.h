#pragma once
// One frame of a call stack as the error report names it. The build picks the form: on Windows
// the module and the offset in it (program.dll+0x1a2b3), since the system loads the program's
// DLLs at another address at every start and the players' builds carry no symbols
// (scripts/resolve-crash names them from the symbols a build kept); elsewhere the function,
// file and line that the stack trace library finds.
#include <cstdint>
#include <string>

namespace packsync {

std::string describe_frame(std::uintptr_t address);

}  // namespace packsync
