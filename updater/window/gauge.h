#pragma once
// A progress gauge that keyboard navigation reaches, so a screen reader user can Tab to it and
// hear the progress, with the accessible name that screen readers announce.
#include <wx/string.h>

class wxGauge;
class wxWindow;

namespace packsync {

wxGauge* make_focusable_gauge(wxWindow* parent, int range, const wxString& name);

// Gives `window` the name that assistive technology announces for it. On GTK the window name
// is not what a screen reader hears; the widget's accessible object is.
void set_accessible_name(wxWindow* window, const wxString& name);

// From now on every message box is heard with its caption: on GTK a box's accessible name is the
// kind of box ("Information"), not the caption it shows. Call once, after the toolkit has started.
void name_boxes_by_caption();

// Keeps `window`'s scroll bars drawn beside its content whenever it can scroll. GTK otherwise
// overlays them, hidden until the mouse comes near, so a list shows no sign of its hidden rows.
void keep_scroll_bars_drawn(wxWindow* window);

}  // namespace packsync
