#include "updater/window/gauge.h"

#include <wx/gauge.h>

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif
#if wxUSE_ACCESSIBILITY
#include <wx/access.h>
#endif

namespace packsync {

namespace {

// A plain gauge refuses the keyboard focus; this one accepts it.
class focusable_gauge : public wxGauge {
 public:
  bool AcceptsFocus() const override { return true; }
  bool AcceptsFocusFromKeyboard() const override { return true; }
};

#if wxUSE_ACCESSIBILITY
// On Windows the name reaches the screen reader through MSAA; the value and role come from the
// native control.
class named_accessible : public wxWindowAccessible {
 public:
  named_accessible(wxWindow* win, const wxString& name) : wxWindowAccessible(win), name_(name) {}
  wxAccStatus GetName(int child, wxString* name) override {
    if (child != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
    *name = name_;
    return wxACC_OK;
  }

 private:
  wxString name_;
};
#endif

#ifdef __WXGTK__
// Runs as each widget is mapped, before a screen reader is told of the new window.
gboolean name_box(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1) return TRUE;
  GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (!object || !GTK_IS_MESSAGE_DIALOG(object)) return TRUE;
  GtkWindow* box = GTK_WINDOW(object);
  const gchar* caption = gtk_window_get_title(box);
  if (caption && *caption)
    if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(box))) atk_object_set_name(accessible, caption);
  return TRUE;  // stay for the next box
}
#endif

}  // namespace

wxGauge* make_focusable_gauge(wxWindow* parent, int range, const wxString& name) {
  // Created in two steps so that the control is born as our subclass; wxGTK asks whether it
  // accepts focus while it creates the native widget.
  auto* gauge = new focusable_gauge();
  gauge->Create(parent, wxID_ANY, range, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL, wxDefaultValidator, name);
  gauge->SetCanFocus(true);
  set_accessible_name(gauge, name);
  return gauge;
}

void set_accessible_name(wxWindow* window, const wxString& name) {
#ifdef __WXGTK__
  if (GtkWidget* widget = window->GetHandle())
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) atk_object_set_name(accessible, name.utf8_str());
#elif wxUSE_ACCESSIBILITY
  window->SetAccessible(new named_accessible(window, name));
#else
  (void)window;
  (void)name;
#endif
}

void name_boxes_by_caption() {
#ifdef __WXGTK__
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, name_box, nullptr, nullptr);
#endif
  // Windows' own message box is named by its caption already.
}

void keep_scroll_bars_drawn(wxWindow* window) {
#ifdef __WXGTK__
  // a scrollable wx window's own widget is the GtkScrolledWindow that holds its bars
  if (GtkWidget* widget = window->GetHandle(); widget && GTK_IS_SCROLLED_WINDOW(widget))
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(widget), FALSE);
#else
  (void)window;  // Windows draws them beside the content anyway
#endif
}

}  // namespace packsync
