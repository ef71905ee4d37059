// a11y_probe: the window of the Windows program, asked in-process through MSAA what a screen
// reader is told (wine refuses a cross-process IAccessible). It shows the information panel and
// then the exclusion panel over a fixed list of changes, with worker steps that do nothing, and
// prints one JSON object a line:
//
//   {"control": "gauge", "wx_answers": B, "role": R, "name": N, "value": V}
//   {"control": "list", "wx_answers": B, "role": R, "name": N, "children": C,
//    "rows": [names of the children], "native_rows": [texts the list view holds]}
//   {"control": "annotations", "calls": [{"call": "set" or "clear", "window": "list", "gauge" or
//    "other", "object": O, "child": C, "property": "name" or "other", "value": V,
//    "answer": "0x..." (what the system's annotation service answered)}]}
//
// wx_answers: whether wx answers for the control with an accessible object of its own.
// The annotation service that the window asks is a stand-in registered in this process, which
// notes each call and hands it on to the system's own (wine's does not apply annotations).
//
// scripts/wine-e2e runs it under wine and tests/wine/e2e_test.py checks what it printed.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// wx first: it includes the Windows headers in the order they need
#include <wx/app.h>
#include <wx/gauge.h>
#include <wx/init.h>
#include <wx/listctrl.h>

#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>

#include "updater/window/window.h"
#include "updater/steps/worker.h"

namespace {

std::string utf8(const wchar_t* text) {
  if (!text || !*text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::string json(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

VARIANT child(long id) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = id;
  return v;
}

std::string name_of(IAccessible* acc, long id) {
  BSTR name = nullptr;
  const HRESULT hr = acc->get_accName(child(id), &name);
  std::string out = SUCCEEDED(hr) && name ? utf8(name) : "";
  if (name) SysFreeString(name);
  return out;
}

std::string value_of(IAccessible* acc) {
  BSTR value = nullptr;
  const HRESULT hr = acc->get_accValue(child(CHILDID_SELF), &value);
  std::string out = SUCCEEDED(hr) && value ? utf8(value) : "";
  if (value) SysFreeString(value);
  return out;
}

long role_of(IAccessible* acc) {
  VARIANT role;
  VariantInit(&role);
  if (FAILED(acc->get_accRole(child(CHILDID_SELF), &role)) || role.vt != VT_I4) return -1;
  return role.lVal;
}

IAccessible* accessible(wxWindow* w) {
  IAccessible* acc = nullptr;
  const HRESULT hr = AccessibleObjectFromWindow(static_cast<HWND>(w->GetHWND()), static_cast<DWORD>(OBJID_CLIENT),
                                                __uuidof(IAccessible), reinterpret_cast<void**>(&acc));
  if (FAILED(hr)) std::printf("{\"error\": \"AccessibleObjectFromWindow failed: 0x%08lx\"}\n", static_cast<unsigned long>(hr));
  return SUCCEEDED(hr) ? acc : nullptr;
}

// Whether wx answers the screen reader's WM_GETOBJECT for the window itself (with an accessible
// object of its own) rather than leaving it to the native control.
bool wx_answers(wxWindow* w) {
  const LRESULT r = SendMessageW(static_cast<HWND>(w->GetHWND()), WM_GETOBJECT, 0, static_cast<LPARAM>(OBJID_CLIENT));
  if (r <= 0) return false;
  // The answer is a reference to the object; take it back so that it is released.
  IAccessible* acc = nullptr;
  if (SUCCEEDED(ObjectFromLresult(r, __uuidof(IAccessible), 0, reinterpret_cast<void**>(&acc))) && acc) acc->Release();
  return true;
}

// The rows the native list view holds, which Windows' own accessible object for it reads out.
std::string native_rows(wxWindow* w) {
  const HWND list = static_cast<HWND>(w->GetHWND());
  const long n = static_cast<long>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  std::string rows = "[";
  for (long i = 0; i < n; ++i) {
    wchar_t text[512] = {};
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = text;
    item.cchTextMax = 512;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
    rows += (i ? ", " : "") + json(utf8(text));
  }
  return rows + "]";
}

struct annotation_call {
  std::string call;
  HWND window;
  DWORD object, child;
  bool name;
  std::string value;
  HRESULT answer;
};
std::vector<annotation_call> annotation_calls;

std::string hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

// The annotation service as the window finds it: notes the calls for HWNDs, hands every call on.
class recording_services : public IAccPropServices {
 public:
  explicit recording_services(IAccPropServices* real) : real_(real) {}
  HRESULT WINAPI QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IAccPropServices) {
      *out = static_cast<IAccPropServices*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG WINAPI AddRef() override { return 2; }
  ULONG WINAPI Release() override { return 1; }
  HRESULT WINAPI SetPropValue(const BYTE* id, DWORD len, MSAAPROPID prop, VARIANT var) override {
    return real_->SetPropValue(id, len, prop, var);
  }
  HRESULT WINAPI SetPropServer(const BYTE* id, DWORD len, const MSAAPROPID* props, int n, IAccPropServer* server,
                               AnnoScope scope) override {
    return real_->SetPropServer(id, len, props, n, server, scope);
  }
  HRESULT WINAPI ClearProps(const BYTE* id, DWORD len, const MSAAPROPID* props, int n) override {
    return real_->ClearProps(id, len, props, n);
  }
  HRESULT WINAPI SetHwndProp(HWND hwnd, DWORD object, DWORD child, MSAAPROPID prop, VARIANT var) override {
    const HRESULT hr = real_->SetHwndProp(hwnd, object, child, prop, var);
    annotation_calls.push_back({"set", hwnd, object, child, prop == PROPID_ACC_NAME, "(a VARIANT)", hr});
    return hr;
  }
  HRESULT WINAPI SetHwndPropStr(HWND hwnd, DWORD object, DWORD child, MSAAPROPID prop, LPCWSTR str) override {
    const HRESULT hr = real_->SetHwndPropStr(hwnd, object, child, prop, str);
    annotation_calls.push_back({"set", hwnd, object, child, prop == PROPID_ACC_NAME, utf8(str), hr});
    return hr;
  }
  HRESULT WINAPI SetHwndPropServer(HWND hwnd, DWORD object, DWORD child, const MSAAPROPID* props, int n,
                                   IAccPropServer* server, AnnoScope scope) override {
    const HRESULT hr = real_->SetHwndPropServer(hwnd, object, child, props, n, server, scope);
    annotation_calls.push_back({"set", hwnd, object, child, false, "(a server)", hr});
    return hr;
  }
  HRESULT WINAPI ClearHwndProps(HWND hwnd, DWORD object, DWORD child, const MSAAPROPID* props, int n) override {
    const HRESULT hr = real_->ClearHwndProps(hwnd, object, child, props, n);
    annotation_calls.push_back({"clear", hwnd, object, child, n == 1 && props[0] == PROPID_ACC_NAME, "", hr});
    return hr;
  }
  HRESULT WINAPI ComposeHwndIdentityString(HWND hwnd, DWORD object, DWORD child, BYTE** id, DWORD* len) override {
    return real_->ComposeHwndIdentityString(hwnd, object, child, id, len);
  }
  HRESULT WINAPI DecomposeHwndIdentityString(const BYTE* id, DWORD len, HWND* hwnd, DWORD* object,
                                             DWORD* child) override {
    return real_->DecomposeHwndIdentityString(id, len, hwnd, object, child);
  }
  HRESULT WINAPI SetHmenuProp(HMENU menu, DWORD child, MSAAPROPID prop, VARIANT var) override {
    return real_->SetHmenuProp(menu, child, prop, var);
  }
  HRESULT WINAPI SetHmenuPropStr(HMENU menu, DWORD child, MSAAPROPID prop, LPCWSTR str) override {
    return real_->SetHmenuPropStr(menu, child, prop, str);
  }
  HRESULT WINAPI SetHmenuPropServer(HMENU menu, DWORD child, const MSAAPROPID* props, int n, IAccPropServer* server,
                                    AnnoScope scope) override {
    return real_->SetHmenuPropServer(menu, child, props, n, server, scope);
  }
  HRESULT WINAPI ClearHmenuProps(HMENU menu, DWORD child, const MSAAPROPID* props, int n) override {
    return real_->ClearHmenuProps(menu, child, props, n);
  }
  HRESULT WINAPI ComposeHmenuIdentityString(HMENU menu, DWORD child, BYTE** id, DWORD* len) override {
    return real_->ComposeHmenuIdentityString(menu, child, id, len);
  }
  HRESULT WINAPI DecomposeHmenuIdentityString(const BYTE* id, DWORD len, HMENU* menu, DWORD* child) override {
    return real_->DecomposeHmenuIdentityString(id, len, menu, child);
  }

 private:
  IAccPropServices* real_;
};

class recording_factory : public IClassFactory {
 public:
  explicit recording_factory(IAccPropServices* services) : services_(services) {}
  HRESULT WINAPI QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG WINAPI AddRef() override { return 2; }
  ULONG WINAPI Release() override { return 1; }
  HRESULT WINAPI CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    return services_->QueryInterface(iid, out);
  }
  HRESULT WINAPI LockServer(BOOL) override { return S_OK; }

 private:
  IAccPropServices* services_;
};

void print_annotations(HWND list, HWND gauge) {
  std::string calls = "[";
  for (size_t i = 0; i < annotation_calls.size(); ++i) {
    const annotation_call& c = annotation_calls[i];
    const char* window = c.window == list ? "list" : c.window == gauge ? "gauge" : "other";
    calls += (i ? ", " : "") + std::string("{\"call\": ") + json(c.call) + ", \"window\": " + json(window) +
             ", \"object\": " + std::to_string(static_cast<long>(c.object)) +
             ", \"child\": " + std::to_string(static_cast<long>(c.child)) +
             ", \"property\": " + json(c.name ? "name" : "other") + ", \"value\": " + json(c.value) +
             ", \"answer\": " + json(hex(c.answer)) + "}";
  }
  std::printf("{\"control\": \"annotations\", \"calls\": %s]}\n", calls.c_str());
}

void pump() {
  for (int i = 0; i < 20; ++i) {
    while (wxTheApp->Pending()) wxTheApp->Dispatch();
    wxTheApp->ProcessIdle();
    Sleep(10);
  }
}

class probe_app : public wxApp {
 public:
  bool OnInit() override { return true; }
};

}  // namespace

int main() {
  wxApp::SetInstance(new probe_app);
  int argc = 1;
  static char name[] = "a11y_probe";
  static char* argv[] = {name, nullptr};
  if (!wxEntryStart(argc, argv)) return 1;
  CoInitialize(nullptr);
  IAccPropServices* system_services = nullptr;
  const HRESULT found = CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                                         reinterpret_cast<void**>(&system_services));
  if (FAILED(found)) {
    std::printf("{\"error\": \"no annotation service: %s\"}\n", hex(found).c_str());
    return 1;
  }
  recording_services recorder(system_services);
  recording_factory factory(&recorder);
  DWORD registration = 0;
  const HRESULT registered = CoRegisterClassObject(CLSID_AccPropServices, &factory, CLSCTX_INPROC_SERVER,
                                                   REGCLS_MULTIPLEUSE, &registration);
  if (FAILED(registered)) {
    std::printf("{\"error\": \"could not register the stand-in annotation service: %s\"}\n", hex(registered).c_str());
    return 1;
  }
  {
    auto st = std::make_shared<packsync::run_state>();
    auto nothing = [](packsync::run_state&) {};
    auto* win = new packsync::Mywin(nullptr, packsync::window_title, st, {nothing, nothing, nothing, nothing, {}},
                                    [](const std::string&) { return true; });
    win->timer.Stop();
    pump();
    win->progress->SetValue(40);
    pump();
    if (IAccessible* acc = accessible(win->progress)) {
      std::printf("{\"control\": \"gauge\", \"wx_answers\": %s, \"role\": %ld, \"name\": %s, \"value\": %s}\n",
                  wx_answers(win->progress) ? "true" : "false", role_of(acc), json(name_of(acc, CHILDID_SELF)).c_str(),
                  json(value_of(acc)).c_str());
      acc->Release();
    }
    st->files = {{"Zarnith/a.wav", 1.0, "update"}, {"sounds/Zarnith/b.wav", 2.0, "create"},
                 {"sounds\\Zarnith\\old.wav", 3.0, "delete"}};
    win->exclude_files();
    pump();
    if (IAccessible* acc = accessible(win->bmenu)) {
      long n = 0;
      acc->get_accChildCount(&n);
      std::string rows = "[";
      for (long i = 1; i <= n; ++i) rows += (i > 1 ? ", " : "") + json(name_of(acc, i));
      std::printf("{\"control\": \"list\", \"wx_answers\": %s, \"role\": %ld, \"name\": %s, \"children\": %ld, "
                  "\"rows\": %s], \"native_rows\": %s}\n",
                  wx_answers(win->bmenu) ? "true" : "false", role_of(acc), json(name_of(acc, CHILDID_SELF)).c_str(), n,
                  rows.c_str(), native_rows(win->bmenu).c_str());
      acc->Release();
    }
    const HWND list = static_cast<HWND>(win->bmenu->GetHWND()), gauge = static_cast<HWND>(win->progress->GetHWND());
    win->Destroy();
    pump();
    print_annotations(list, gauge);
    std::fflush(stdout);
  }
  CoRevokeClassObject(registration);
  system_services->Release();
  packsync::wait_for_workers();
  CoUninitialize();
  wxEntryCleanup();
  return 0;
}
