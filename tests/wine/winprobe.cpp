// winprobe: what a screen reader's first look at the desktop would find, for the tests that run
// the Windows program under wine. It runs under the same wine server as the program, so it sees
// the program's windows:
//
//   winprobe windows          every visible top-level window as one JSON object a line: its
//                             process, caption and class, the texts of its static controls and
//                             buttons, and the control that has the keyboard focus in its thread
//   winprobe keys HWND KEY... brings the top-level window HWND (as "windows" gives it) to the
//                             foreground and types each KEY into it ("Return", "Tab", "alt+n",
//                             "shift+Tab"), as xdotool does on X: what drives the program where
//                             there is no X display, on Windows itself
//   winprobe record FILE ARG  appends ARG and a line break to FILE: a stand-in for the program
//                             that opens text files, registered for .txt in the test's prefix
//   winprobe hold FILE READY GO MS
//                             holds FILE open as VIPMud holds a sound it plays (read, others may
//                             only read), makes READY once it holds it, and lets it go MS
//                             milliseconds after GO appears
#include <windows.h>

#include <share.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string json(const std::wstring& text) {
  std::string out = "\"";
  for (const char c : utf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::wstring text_of(HWND w) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(w)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(w, text.data(), static_cast<int>(text.size()))));
  return text;
}

// What a control holds, asked of the control itself: from another process, GetWindowText gives an
// edit control's creation caption, not the text it shows.
std::wstring contents_of(HWND w) {
  wchar_t text[1024] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(w, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000, &copied))
    return text_of(w);
  return std::wstring(text, std::min<size_t>(copied, 1023));
}

std::wstring class_of(HWND w) {
  wchar_t name[256] = {};
  GetClassNameW(w, name, 256);
  return name;
}

std::string list(const std::vector<std::wstring>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + json(items[i]);
  return out + "]";
}

struct controls {
  std::vector<std::wstring> texts, buttons;
};

BOOL CALLBACK on_child(HWND w, LPARAM param) {
  auto& c = *reinterpret_cast<controls*>(param);
  if (!IsWindowVisible(w)) return TRUE;
  const std::wstring cls = class_of(w);
  const std::wstring text = text_of(w);
  if (text.empty()) return TRUE;
  if (cls == L"Static") c.texts.push_back(text);
  else if (cls == L"Button") c.buttons.push_back(text);
  return TRUE;
}

BOOL CALLBACK on_top(HWND w, LPARAM) {
  if (!IsWindowVisible(w)) return TRUE;
  DWORD pid = 0;
  const DWORD thread = GetWindowThreadProcessId(w, &pid);
  if (pid == GetCurrentProcessId()) return TRUE;
  controls c;
  EnumChildWindows(w, on_child, reinterpret_cast<LPARAM>(&c));
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  std::wstring focus_class, focus_text;
  if (GetGUIThreadInfo(thread, &gui) && gui.hwndFocus) {
    focus_class = class_of(gui.hwndFocus);
    focus_text = contents_of(gui.hwndFocus);
  }
  std::printf("{\"hwnd\": %llu, \"pid\": %lu, \"caption\": %s, \"class\": %s, \"texts\": %s, \"buttons\": %s, "
              "\"foreground\": %s, \"focus_class\": %s, \"focus_text\": %s}\n",
              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(w)), static_cast<unsigned long>(pid),
              json(text_of(w)).c_str(), json(class_of(w)).c_str(),
              list(c.texts).c_str(), list(c.buttons).c_str(), GetForegroundWindow() == w ? "true" : "false",
              json(focus_class).c_str(), json(focus_text).c_str());
  return TRUE;
}

// The virtual key of one key name; 0 for a name it does not know.
WORD key_of(const std::wstring& name) {
  if (name == L"Return") return VK_RETURN;
  if (name == L"Tab") return VK_TAB;
  if (name == L"Escape") return VK_ESCAPE;
  if (name == L"space") return VK_SPACE;
  if (name == L"alt") return VK_MENU;
  if (name == L"shift") return VK_SHIFT;
  if (name == L"ctrl") return VK_CONTROL;
  if (name.size() == 1 && name[0] >= L'a' && name[0] <= L'z') return static_cast<WORD>(name[0] - L'a' + 'A');
  return 0;
}

INPUT key_input(WORD key, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = key;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

bool to_foreground(HWND w) {
  for (int i = 0; i < 40; ++i) {
    if (GetForegroundWindow() == w) return true;
    // Windows gives the foreground only to a process that had the last input: a tap of Alt, which
    // opens nothing in a window without a menu, makes this one that.
    INPUT alt[2] = {key_input(VK_MENU, false), key_input(VK_MENU, true)};
    SendInput(2, alt, sizeof(INPUT));
    SetForegroundWindow(w);
    Sleep(50);
  }
  return GetForegroundWindow() == w;
}

// One "alt+n" or "Return": the modifiers down, the key down and up, the modifiers up.
bool type_key(const std::wstring& spec) {
  std::vector<WORD> keys;
  for (size_t at = 0; at <= spec.size();) {
    const size_t plus = (std::min)(spec.find(L'+', at), spec.size());
    const WORD k = key_of(spec.substr(at, plus - at));
    if (!k) return false;
    keys.push_back(k);
    at = plus + 1;
  }
  std::vector<INPUT> in;
  for (WORD k : keys) in.push_back(key_input(k, false));
  for (size_t i = keys.size(); i-- > 0;) in.push_back(key_input(keys[i], true));
  return SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)) == in.size();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"windows" && argc == 2) {
    EnumWindows(on_top, 0);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == L"keys" && argc >= 4) {
    HWND w = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
    if (!IsWindow(w) || !to_foreground(w)) return 1;
    for (int i = 3; i < argc; ++i) {
      if (!type_key(argv[i])) return 1;
      Sleep(50);
    }
    return 0;
  }
  if (command == L"record" && argc == 4) {
    FILE* f = _wfopen(argv[2], L"ab");
    if (!f) return 1;
    const std::string line = utf8(argv[3]) + "\n";
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
  }
  if (command == L"hold" && argc == 6) {
    FILE* held = _wfsopen(argv[2], L"rb", _SH_DENYWR);
    if (!held) return 1;
    FILE* ready = _wfopen(argv[3], L"wb");
    if (!ready || std::fclose(ready) != 0) return 1;
    // the test makes GO when the run has reached the point it holds the file for; ten minutes at most
    for (int i = 0; i < 60000 && GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
    Sleep(static_cast<DWORD>(std::wcstoul(argv[5], nullptr, 10)));
    return std::fclose(held) == 0 ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: winprobe windows | winprobe keys HWND KEY... | winprobe record FILE ARG | winprobe hold FILE READY GO MS\n");
  return 2;
}
