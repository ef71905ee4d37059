#pragma once
// Unpacking the release zip. It holds one top folder, packsync/, laid out as the program's folder
// is (updater/fs/versions.h): the launcher packsync.exe, Read me.txt, app/current, and the version's
// files in app/VERSION/. The self-update takes the files of app/VERSION/ alone.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace packsync {

// No file of a release is larger; nothing is allocated for a declared size above it.
inline constexpr std::uint64_t release_file_limit = 256u << 20;

struct release_zip {
  struct entry {
    std::string name;  // a plain file name of app/VERSION/
    std::uint32_t method = 0, crc = 0;
    std::uint64_t data = 0, packed = 0, size = 0;
  };
  std::vector<entry> files;
  std::uint64_t unpacked = 0;  // the sizes of `files` together
};

// The zip's layout read and checked, nothing unpacked: nothing when anything in it is not the
// layout above (a second top folder, a name with a folder or a path of its own, a device name or
// another name Windows cannot hold, two names that are one on Windows, a method other than stored
// or deflated, a size beyond release_file_limit or beyond what the zip's own bytes can hold) or
// app/`version`/ has no entry file (packsync.dll on Windows, updater/fs/versions.h).
std::optional<release_zip> read_release_zip(std::string_view zip, std::string_view version);

// Each file of app/`version`/, inflated and checked against its size and CRC-32, handed to `take`
// in the zip's order; false at the first that does not match (what was taken is the caller's to
// throw away).
bool unpack_release(std::string_view zip, const release_zip& layout,
                    const std::function<void(const std::string& name, std::string_view bytes)>& take);

}  // namespace packsync
