#pragma once
// Hands a document to the application that the desktop associates with it, without waiting for
// that application. The build picks the Windows form (shell_open_windows.cpp) or the wx one.
#include <string>

namespace packsync {

// `path` is UTF-8 in the system's form. False when nothing could be started for it.
bool shell_open(const std::string& path);

}  // namespace packsync
