// The versions' pointer and folders on Windows' own file semantics: a reader of the pointer never
// makes its replacement fail, and a file that another program holds (a virus scanner reading a
// new DLL, a second copy) is waited for, then given up on with nothing changed.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.h"
#include "updater/fs/versions.h"

namespace {

using namespace packsync::fs::versions;
using packsync::wintest::temp_folder;
using packsync::wintest::wide;
using namespace std::chrono_literals;

// A handle on `path` that shares what `share` says, closed after `hold` on a thread of its own.
std::thread hold(const std::string& path, DWORD share, std::chrono::milliseconds for_how_long) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
  return std::thread([h, for_how_long] {
    std::this_thread::sleep_for(for_how_long);
    CloseHandle(h);
  });
}

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(wide(folder + "\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring n = d.cFileName;
    if (n != L"." && n != L"..") out.push_back(packsync::wintest::utf8(n));
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return out;
}

TEST(WinVersions, the_pointer_is_replaced_while_read_and_waits_for_a_holder_but_not_for_ever) {
  temp_folder dir;
  CreateDirectoryW(wide(dir / "app").c_str(), nullptr);
  write_pointer(dir.path(), pointer{"1.0", "", 0, false});
  // The launcher reading it (sharing delete) as a new version writes it: the write goes through,
  // at once where the system renames over a file open so (Windows 10 on NTFS), else once the
  // read is over (wine).
  std::thread reader = hold(pointer_file(dir.path()), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 500ms);
  write_pointer(dir.path(), pointer{"1.0", "1.1", 0, false});
  reader.join();
  EXPECT_EQ(read_pointer(dir.path()), (pointer{"1.0", "1.1", 0, false}));

  // Held without sharing delete for a second: waited for.
  std::thread scanner = hold(pointer_file(dir.path()), FILE_SHARE_READ, 1000ms);
  write_pointer(dir.path(), pointer{"1.1", "", 0, false});
  scanner.join();
  EXPECT_EQ(read_pointer(dir.path()), (pointer{"1.1", "", 0, false}));

  // Held for longer than the patience: given up on, the pointer as it was, no temporary file left.
  std::thread holder = hold(pointer_file(dir.path()), FILE_SHARE_READ, 1500ms);
  try {
    write_pointer(dir.path(), pointer{"1.1", "1.2", 0, false}, 300ms);
    ADD_FAILURE() << "a held pointer was replaced";
  } catch (const error& e) {
    EXPECT_TRUE(e.held()) << e.what();
  }
  holder.join();
  EXPECT_EQ(read_pointer(dir.path()), (pointer{"1.1", "", 0, false}));
  EXPECT_EQ(names_in(dir / "app"), (std::vector<std::string>{"current"}));
}

TEST(WinVersions, a_new_version_whose_dll_a_scanner_reads_for_a_moment_is_still_put_in_whole) {
  temp_folder dir;
  {
    unpacking into(dir.path(), "1.1", "1.0");
    into.add("program.dll", "program 1.1");
    into.add(entry_name, "entry 1.1");
    // the temporary folder's DLL, opened as a scanner opens it
    std::string temporary;
    for (const auto& n : names_in(dir / "app"))
      if (n.starts_with("~ps-")) temporary = dir / "app" + "\\" + n;
    ASSERT_FALSE(temporary.empty());
    std::thread scanner = hold(temporary + "\\program.dll", FILE_SHARE_READ, 1000ms);
    into.finish();
    scanner.join();
  }
  EXPECT_EQ(complete_versions(dir.path()), (std::vector<std::string>{"1.1"}));
  EXPECT_EQ(read_pointer(dir.path()), (pointer{"1.0", "1.1", 0, false}));
  EXPECT_EQ(join("D:", "app"), "D:\\app");
  EXPECT_EQ(join("D:\\", "app"), "D:\\app");
  // a version's own launcher in a drive's root works on the root itself
  EXPECT_EQ(root_of("D:\\app\\1.2"), "D:\\");
  EXPECT_EQ(root_of("D:\\Games\\packsync\\app\\1.2"), "D:\\Games\\packsync");
}

}  // namespace
