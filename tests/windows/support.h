#pragma once
// Helpers of the Windows tests: a private temporary folder, and the wide API to look at what the
// file-system layer really left on the disk.
#include <string>
#include <string_view>

namespace packsync::wintest {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);

// A fresh folder below the user's temporary folder, with non-ASCII characters in its own name,
// removed with everything in it (read-only files too) when the test ends.
class temp_folder {
 public:
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  // UTF-8, "\" separators, beginning with a drive letter.
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "\\" + std::string(name); }

 private:
  std::string path_;
};

// An environment variable set for the scope of a test and restored afterwards.
class scoped_env {
 public:
  scoped_env(const wchar_t* name, std::string_view utf8_value);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::wstring name_;
  std::wstring old_;
  bool had_ = false;
};

// The user's Documents folder moved to `utf8_folder` for the scope of a test, as OneDrive's folder
// backup or the player moves it: the "Personal" value of the shell's "User Shell Folders" key,
// restored afterwards. Tests that use it or read the Documents folder share the prefix's registry,
// so CTest runs them one at a time (RESOURCE_LOCK documents).
class scoped_documents {
 public:
  explicit scoped_documents(std::string_view utf8_folder);
  ~scoped_documents();
  scoped_documents(const scoped_documents&) = delete;
  scoped_documents& operator=(const scoped_documents&) = delete;

 private:
  std::wstring old_;
  unsigned long old_type_ = 0;
  bool had_ = false;
};

// The content of a file read with the wide API (not through the layer under test).
std::string bytes_of(std::string_view utf8_path);

// Whether the run promises that read-only files bind this process (PACKSYNC_READONLY_BINDS=1: run
// as an ordinary user), so that a test of them fails rather than skips when they do not.
bool read_only_must_bind();

}  // namespace packsync::wintest
