#include "updater/window/annotation.h"

// wx first: it includes the Windows headers in the order they need
#include <wx/window.h>

#include <windows.h>
#include <oleacc.h>

namespace packsync {

namespace {

// The annotation service, or null. The GUI thread has COM set up by wx.
IAccPropServices* services() {
  IAccPropServices* found = nullptr;
  if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                              reinterpret_cast<void**>(&found))))
    return nullptr;
  return found;
}

}  // namespace

bool annotate_name(wxWindow* window, const wxString& name) {
  const HWND hwnd = static_cast<HWND>(window->GetHWND());
  IAccPropServices* annotations = services();
  if (!hwnd || !annotations) return false;
  const HRESULT set = annotations->SetHwndPropStr(hwnd, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF,
                                                  PROPID_ACC_NAME, name.wc_str());
  annotations->Release();
  if (FAILED(set)) return false;
  // The annotation is kept for the window handle, which the system may give to another window
  // once this one is gone.
  window->Bind(wxEVT_DESTROY, [window, hwnd](wxWindowDestroyEvent& event) {
    event.Skip();
    if (event.GetEventObject() != window) return;
    if (IAccPropServices* annotations = services()) {
      MSAAPROPID name_property = PROPID_ACC_NAME;
      annotations->ClearHwndProps(hwnd, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, &name_property, 1);
      annotations->Release();
    }
  });
  return true;
}

}  // namespace packsync
