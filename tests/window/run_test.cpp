// Whole runs of the window with the real steps against the HTTPS test server: a fresh install,
// an update that changes and deletes, and a run with nothing left to do.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>
#include <wx/listctrl.h>

#include "tests/support/frame_fixture.h"
#include "tests/support/https_server.h"
#include "updater/fs/fs.h"

namespace packsync::testing {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const stdfs::path& p, const std::string& bytes, double mtime) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::set_modified(p.string(), mtime);
}

// What a folder holds: relative path -> content (folders as "/").
std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root))
    out[stdfs::relative(e.path(), root).string()] = e.is_directory() ? "/" : read(e.path());
  return out;
}

class whole_run : public frame_fixture {
 protected:
  temp_folder root{"run"};
  stdfs::path pack = root.path / "pack";
  stdfs::path vipmud = root.path / "home" / "Documents" / "VipMud";
  stdfs::path log_file = root.path / "home" / "documents" / "Zarnith Soundpack update Log.txt";
  scoped_env home_env{"HOME", (root.path / "home").string()};
  scoped_cwd cwd{root.path};  // no folder.txt here
  test::https_server& server = test::https_server::get();

  void SetUp() override {
    stdfs::create_directories(vipmud);
    stdfs::create_directories(log_file.parent_path());
    write(pack / "Zarnith" / "a.wav", "RIFF-a", 1700000000);
    write(pack / "Zarnith" / "ships" / "engine.wav", "RIFF-engine", 1700000100.5);
    write(pack / "sounds" / "Zarnith" / "caf\xC3\xA9 bar.wav", "RIFF-cafe", 1700000200);
    write(pack / "readme.txt", "read me", 1700000300);
  }

  // The pack list the server would publish for `pack`: folders before their contents.
  void publish() {
    nlohmann::json list = nlohmann::json::array();
    std::vector<stdfs::path> all;
    for (const auto& e : stdfs::recursive_directory_iterator(pack)) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    for (const auto& p : all) {
      const std::string rel = stdfs::relative(p, pack).generic_string();
      if (stdfs::is_directory(p))
        list.push_back({rel, "directory"});
      else
        list.push_back({rel, fs::modified(p.string())});
    }
    server.route("/soundpacklist.php", [this, body = list.dump()](const test::request_record& r) {
      if (!r.file) return test::reply{.body = body};
      const stdfs::path file = pack / *r.file;
      return stdfs::is_regular_file(file) ? test::reply{.body = read(file)} : test::reply{.status = 404};
    });
  }

  // One run as the player drives it: OK on each box, the given rows excluded, Done., Yes to
  // writing the log, No to opening it. Returns the rows the exclusion panel showed.
  std::vector<std::string> run(const std::vector<long>& exclude_rows = {}) {
    publish();
    st = std::make_shared<run_state>();
    st->settings.pack_list_url = server.url("/soundpacklist.php");
    st->settings.ca_bundle = server.ca_file();
    box_script boxes;
    boxes.then(wxID_OK);
    boxes.then(wxID_OK);
    win = new Mywin(nullptr, window_title, st, real_steps(), [](const std::string&) { return true; });
    EXPECT_TRUE(pump([&] { return win && win->panel2 != nullptr; }, std::chrono::seconds(20)));
    if (!win || !win->panel2) return {};
    std::vector<std::string> rows;
    for (int i = 0; i < win->bmenu->GetItemCount(); ++i) rows.push_back(win->bmenu->GetItemText(i).utf8_string());
    for (long row : exclude_rows) {
      win->bmenu->Focus(row);
      wxListEvent enter(wxEVT_LIST_ITEM_ACTIVATED, win->bmenu->GetId());
      win->toggle(enter);
    }
    boxes.then(wxID_OK);
    boxes.then(wxID_OK);
    boxes.then(wxID_YES);
    boxes.then(wxID_NO);
    wxCommandEvent done(wxEVT_BUTTON);
    win->backto(done);
    EXPECT_TRUE(pump([&] { return !win; }, std::chrono::seconds(20)));
    EXPECT_TRUE(boxes.done());
    wait_for_workers();
    return rows;
  }

  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(read(log_file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(whole_run, installs_updates_deletes_and_then_finds_nothing_to_do) {
  // A fresh install: everything is created and fetched, in pack list order.
  const auto first = run();
  EXPECT_EQ(first, (std::vector<std::string>{
                       "directory: Zarnith", "create: Zarnith/a.wav", "directory: Zarnith/ships",
                       "create: Zarnith/ships/engine.wav", "create: readme.txt", "directory: sounds",
                       "directory: sounds/Zarnith", "create: sounds/Zarnith/caf\xC3\xA9 bar.wav"}));
  EXPECT_EQ(tree(vipmud), tree(pack));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Success! Create directory Zarnith", "Success! Update Zarnith/a.wav",
                             "Success! Create directory Zarnith/ships", "Success! Update Zarnith/ships/engine.wav",
                             "Success! Update readme.txt", "Success! Create directory sounds",
                             "Success! Create directory sounds/Zarnith", "Success! Update sounds/Zarnith/caf\xC3\xA9 bar.wav"}));

  // The pack changes: one file is newer, one is gone, one is new; the player has a stray file.
  write(pack / "Zarnith" / "a.wav", "RIFF-a, second take", 1700009000);
  stdfs::remove(pack / "readme.txt");
  write(pack / "Zarnith" / "ships" / "horn.wav", "RIFF-horn", 1700009100);
  write(vipmud / "sounds" / "Zarnith" / "stray.wav", "mine", 1600000000);
  const auto second = run();
  EXPECT_EQ(second, (std::vector<std::string>{"update: Zarnith/a.wav", "create: Zarnith/ships/horn.wav",
                                               "delete: sounds\\Zarnith\\stray.wav", "delete: readme.txt"}));
  EXPECT_EQ(tree(vipmud), tree(pack));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Success! Update Zarnith/a.wav", "Success! Update Zarnith/ships/horn.wav",
                                                    "Success! Delete sounds\\Zarnith\\stray.wav", "Success! Delete readme.txt"}));

  // Nothing left to do; an excluded change stays undone and comes back next time.
  write(pack / "Zarnith" / "a.wav", "RIFF-a, third take", 1700019000);
  EXPECT_EQ(run({0}), (std::vector<std::string>{"update: Zarnith/a.wav"}));
  EXPECT_EQ(read(vipmud / "Zarnith" / "a.wav"), "RIFF-a, second take");
  EXPECT_TRUE(log_lines().empty());
  EXPECT_EQ(run({0}), (std::vector<std::string>{"update: Zarnith/a.wav"}));
}

TEST_F(whole_run, an_unreachable_pack_server_ends_with_one_box_and_changes_nothing) {
  st->settings.pack_list_url = "https://127.0.0.1:1/soundpacklist.php";
  box_script boxes;
  boxes.then(wxID_OK);
  boxes.then(wxID_OK);
  win = new Mywin(nullptr, window_title, st, real_steps(), [](const std::string&) { return true; });
  EXPECT_TRUE(pump([&] { return !win; }, std::chrono::seconds(30)));
  ASSERT_EQ(boxes.seen().size(), 2u);
  EXPECT_EQ(boxes.seen()[0].caption, "Stage 1");
  EXPECT_EQ(boxes.seen()[1].message, "I was unable to download the current pack information. Please try again later.");
  EXPECT_EQ(boxes.seen()[1].caption, "Uh oh! something has gone wrong!");
  EXPECT_TRUE(tree(vipmud).empty());
}

}  // namespace
}  // namespace packsync::testing
