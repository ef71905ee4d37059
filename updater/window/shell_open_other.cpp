/*
 * Passes a document to wx's own default-application launcher and returns its verdict.
 */
#include "updater/window/shell_open.h"

#include <wx/string.h>
#include <wx/utils.h>

namespace packsync {

bool shell_open(const std::string& path) {
  // FromUTF8 turns invalid UTF-8 into an empty string.
  return wxLaunchDefaultApplication(wxString::FromUTF8(path.data(), path.size()));
}

}  // namespace packsync
