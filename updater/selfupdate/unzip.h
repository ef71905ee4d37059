#pragma once
// Unpacking the release zip: the files of its one top folder, written into a folder of ours.
#include <functional>
#include <string>
#include <string_view>

namespace packsync {

// Writes each file of `zip` that lies directly in its top folder ("packsync/NAME") into `into`
// (which must exist) as NAME, each whole or not at all; `after_file` is called after each.
// False, with whatever was written left for the caller to remove, when the zip is not such a zip:
// another layout, a name with a folder or a path of its own, a method other than stored or
// deflated, a size or CRC-32 that does not match, or no packsync.exe in it.
bool unpack_release(std::string_view zip, const std::string& into,
                    const std::function<void(const std::string& name)>& after_file = {});

}  // namespace packsync
