#pragma once
// Scratch space for tests: a temporary folder of the test's own, and environment variables (HOME)
// and the working folder set for the length of a test.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace packsync::testing {

// A new, empty folder below the system's temporary folder, removed with everything in it
// (unreadable sub-folders included) when the test is done.
class temp_folder {
 public:
  explicit temp_folder(const std::string& tag = "test") {
    std::string name = (std::filesystem::temp_directory_path() / ("packsync-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(name.data())) ADD_FAILURE() << "cannot make a temporary folder";
    path = name;
  }
  ~temp_folder() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec); !ec && it != decltype(it)(); it.increment(ec))
      if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  std::string str() const { return path.string(); }
  std::filesystem::path path;
};

// Sets an environment variable, and puts back what was there before.
class scoped_env {
 public:
  scoped_env(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~scoped_env() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Works in another folder, and goes back to the old one afterwards.
class scoped_cwd {
 public:
  explicit scoped_cwd(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
  }
  ~scoped_cwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  scoped_cwd(const scoped_cwd&) = delete;
  scoped_cwd& operator=(const scoped_cwd&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace packsync::testing
