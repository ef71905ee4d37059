// Whole runs of the window with the real steps against the HTTPS test server: a fresh install,
// an update that changes and deletes, and a run with nothing left to do.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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

  // The pack list the server would publish for `pack`: folders before their contents; or, with
  // `body`, that list instead, and the files of `pack` all the same.
  void publish(std::optional<std::string> body = {}) {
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
    server.route("/soundpacklist.php", [this, body = body.value_or(list.dump())](const test::request_record& r) {
      if (!r.file) return test::reply{.body = body};
      const stdfs::path file = pack / *r.file;
      return stdfs::is_regular_file(file) ? test::reply{.body = read(file)} : test::reply{.status = 404};
    });
  }

  void fresh_state() {
    st = std::make_shared<run_state>();
    st->settings.pack_list_url = server.url("/soundpacklist.php");
    st->settings.ca_bundle = server.ca_file();
    st->settings.partials_folder = (pack.parent_path() / "kept").string();
  }

  // One run as the player drives it: OK on each box, the given rows excluded, Done., Yes to
  // writing the log, No to opening it (when the log holds something: `logged`). Returns the rows
  // the exclusion panel showed.
  std::vector<std::string> run(const std::vector<long>& exclude_rows = {}, bool logged = true) {
    publish();
    fresh_state();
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
    if (logged) {
      boxes.then(wxID_YES);
      boxes.then(wxID_NO);
    }
    wxCommandEvent done(wxEVT_BUTTON);
    win->backto(done);
    EXPECT_TRUE(pump([&] { return !win; }, std::chrono::seconds(20)));
    EXPECT_TRUE(boxes.done());
    wait_for_workers();
    return rows;
  }

  // A run with nothing to do: the two stage boxes, then one box, and the window closes.
  std::vector<box> run_with_nothing_to_do() {
    publish();
    fresh_state();
    box_script boxes;
    for (int i = 0; i < 3; ++i) boxes.then(wxID_OK, [&](const box&) { EXPECT_EQ(win->panel2, nullptr); });
    win = new Mywin(nullptr, window_title, st, real_steps(), [](const std::string&) { return true; });
    EXPECT_TRUE(pump([&] { return !win; }, std::chrono::seconds(20)));
    EXPECT_TRUE(boxes.done());
    wait_for_workers();
    return boxes.seen();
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

  // Nothing left to do: one box says so, and no log is offered (the last one stays as it was).
  const auto boxes = run_with_nothing_to_do();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2].message, "You already have a fully updated soundpack, so there's nothing for me to do! enjoy!");
  EXPECT_EQ(boxes[2].caption, "And I'm all finished.");
  EXPECT_EQ(boxes[2].style & (wxOK | wxICON_INFORMATION | wxYES_NO), wxOK | wxICON_INFORMATION);
  EXPECT_EQ(log_lines().size(), 4u);

  // An excluded change stays undone and comes back next time; with nothing done, no log is offered.
  write(pack / "Zarnith" / "a.wav", "RIFF-a, third take", 1700019000);
  EXPECT_EQ(run({0}, false), (std::vector<std::string>{"update: Zarnith/a.wav"}));
  EXPECT_EQ(read(vipmud / "Zarnith" / "a.wav"), "RIFF-a, second take");
  EXPECT_EQ(run({0}, false), (std::vector<std::string>{"update: Zarnith/a.wav"}));
}

// Any file the pack holds directly in the VIPMud folder is fetched once; when the host drops a
// folder and root files, the folder goes after its files, a fixed root file goes, another root
// file stays (it might be the player's), and the player's own files are never touched.
TEST_F(whole_run, root_files_come_once_and_a_dropped_folder_goes_after_its_files) {
  write(pack / "Zarnith Bufferlist.txt", "say\ntell\n", 1700000400);
  write(vipmud / "character.mud", "#connect", 1600000000);
  write(vipmud / "notes.txt", "mine", 1600000000);
  run();
  EXPECT_EQ(read(vipmud / "Zarnith Bufferlist.txt"), "say\ntell\n");
  EXPECT_EQ(run_with_nothing_to_do().size(), 3u);

  stdfs::remove_all(pack / "Zarnith" / "ships");
  stdfs::remove(pack / "Zarnith Bufferlist.txt");
  stdfs::remove(pack / "readme.txt");
  EXPECT_EQ(run(), (std::vector<std::string>{"delete: Zarnith\\ships\\engine.wav", "delete: readme.txt",
                                             "delete: Zarnith\\ships"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Success! Delete Zarnith\\ships\\engine.wav",
                                                    "Success! Delete readme.txt", "Success! Delete Zarnith\\ships"}));
  auto expected = tree(pack);
  expected["Zarnith Bufferlist.txt"] = "say\ntell\n";
  expected["character.mud"] = "#connect";
  expected["notes.txt"] = "mine";
  EXPECT_EQ(tree(vipmud), expected);
}

// Excluding a folder's row excludes the rows below it: nothing fails for want of the folder, and
// the next run offers them all again.
TEST_F(whole_run, an_excluded_folder_takes_its_files_along_and_nothing_fails) {
  const auto rows = run({2});
  ASSERT_EQ(rows.at(2), "directory: Zarnith/ships");
  const auto lines = log_lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Error!"); }), 0);
  EXPECT_FALSE(stdfs::exists(vipmud / "Zarnith" / "ships"));
  EXPECT_EQ(lines.size(), 6u);
  EXPECT_EQ(run(), (std::vector<std::string>{"directory: Zarnith/ships", "create: Zarnith/ships/engine.wav"}));
  EXPECT_EQ(tree(vipmud), tree(pack));
}

// A pack list that a failing script answered with [], or one that names a single entry, would
// delete the whole pack: the player is asked first, and on Yes (Enter) the list comes up with
// every deletion excluded, so Done. changes nothing.
TEST_F(whole_run, a_list_that_would_empty_the_pack_is_questioned_and_the_files_kept) {
  run();
  const auto before = tree(vipmud);
  for (const std::string body : {"[]", "[[\"Zarnith\", \"directory\"]]"}) {
    SCOPED_TRACE(body);
    publish(body);
    fresh_state();
    box_script boxes;
    boxes.then(wxID_OK);
    boxes.then(wxID_OK);
    boxes.then(wxID_YES, [&](const box&) { EXPECT_EQ(win->panel2, nullptr) << "the question comes before the list"; });
    win = new Mywin(nullptr, window_title, st, real_steps(), [](const std::string&) { return true; });
    ASSERT_TRUE(pump([&] { return win && win->panel2 != nullptr; }, std::chrono::seconds(20)));
    ASSERT_EQ(boxes.seen().size(), 3u);
    EXPECT_EQ(boxes.seen()[2].message,
              "Hold on! The server's list would delete 4 of the 4 sound pack files you have. That usually means "
              "something has gone wrong on the server. Would you like me to keep your files? If you say Yes, I'll "
              "leave those deletions out, and you can still take single ones back in the list.");
    EXPECT_EQ(boxes.seen()[2].caption, "Question.");
    EXPECT_TRUE(boxes.seen()[2].style & wxYES_NO);
    for (int i = 0; i < win->bmenu->GetItemCount(); ++i)
      EXPECT_TRUE(win->bmenu->GetItemText(i).utf8_string().starts_with("Excluded, delete: ")) << i;
    boxes.then(wxID_OK);
    boxes.then(wxID_OK, [](const box& b) { EXPECT_EQ(b.caption, "And I'm all finished."); });
    wxCommandEvent done(wxEVT_BUTTON);
    win->backto(done);
    EXPECT_TRUE(pump([&] { return !win; }, std::chrono::seconds(20)));
    EXPECT_TRUE(boxes.done());
    wait_for_workers();
    EXPECT_EQ(tree(vipmud), before);
  }
  // No takes the deletions back: the list is carried out as it stands.
  publish("[]");
  fresh_state();
  box_script boxes;
  boxes.then(wxID_OK);
  boxes.then(wxID_OK);
  boxes.then(wxID_NO);
  win = new Mywin(nullptr, window_title, st, real_steps(), [](const std::string&) { return true; });
  ASSERT_TRUE(pump([&] { return win && win->panel2 != nullptr; }, std::chrono::seconds(20)));
  for (int i = 0; i < win->bmenu->GetItemCount(); ++i)
    EXPECT_TRUE(win->bmenu->GetItemText(i).utf8_string().starts_with("delete: ")) << i;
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
