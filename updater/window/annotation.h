#pragma once
// Names a native Windows control for screen readers through dynamic annotation, the documented
// way to name a standard control without replacing its accessible object: the control keeps
// answering for its role, value and rows itself. Windows only (annotation_windows.cpp).
#include <wx/string.h>

class wxWindow;

namespace packsync {

// Annotates the name of `window`'s client object until the window is destroyed. False when the
// system would not take it; the control's own name (its window text) is then what is heard.
bool annotate_name(wxWindow* window, const wxString& name);

}  // namespace packsync
