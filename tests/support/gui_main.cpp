// main() of the GUI tests: a real wx application on the display that scripts/test provides.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>

namespace {

class test_app : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// A toolkit assertion would otherwise open a box and wait for someone to press a key.
void fail_on_assertion(const wxString& file, int line, const wxString&, const wxString& cond, const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_string().c_str(), line) << "wx assertion " << cond.utf8_string() << ": " << msg.utf8_string();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  wxApp::SetInstance(new test_app);
  if (!wxEntryStart(argc, argv)) {
    fprintf(stderr, "cannot start wx (is DISPLAY set?)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  wxSetAssertHandler(fail_on_assertion);
  const int result = RUN_ALL_TESTS();
  wxEntryCleanup();
  return result;
}
