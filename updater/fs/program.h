#pragma once
// The program itself as a file: its own file, whether its folder can be written, and starting a
// program (the launcher, for a new version) in this process's working folder.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace packsync::fs {

// The full path of this process's program file (on Windows the launcher, which runs a version's
// DLLs in its own process).
std::string program_file();

// Whether a file can be made (and is removed again) in `folder`.
bool can_write_in(std::string_view folder) noexcept;

// Starts `program` with variables added to this environment (an empty value takes the variable
// out), in this process's working folder, and does not wait for it. False when it cannot start.
using environment_additions = std::vector<std::pair<std::string, std::string>>;
bool start_program(std::string_view program, const environment_additions& env);

}  // namespace packsync::fs
