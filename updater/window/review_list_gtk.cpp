#include "updater/window/review_list.h"

#include <algorithm>
#include <cmath>

#include <gtk/gtk.h>

namespace packsync {

review_list::review_list(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : wxDataViewListCtrl(parent, id, pos, size, wxDV_MULTIPLE | wxDV_ROW_LINES) {
  (void)style;  // always a report of rows: that is all this list is
  Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, [this](wxDataViewEvent& event) {
    // Once GTK is done with the activation: the handler puts the row in anew, and GTK still holds
    // the old row while it signals.
    CallAfter([this, row = ItemToRow(event.GetItem())] {
      wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, GetId());
      activated.SetEventObject(this);
      activated.m_itemIndex = row;
      ProcessWindowEvent(activated);
    });
  });
}

GtkWidget* review_list::tree() const {
  GtkWidget* outer = GetHandle();
  return outer && GTK_IS_BIN(outer) ? gtk_bin_get_child(GTK_BIN(outer)) : nullptr;
}

void review_list::DoGetClientSize(int* width, int* height) const {
  GtkWidget* view = tree();
  if (!view || !gtk_widget_get_realized(view)) return wxDataViewListCtrl::DoGetClientSize(width, height);
  if (width) *width = gtk_widget_get_allocated_width(view);
  if (height) *height = gtk_widget_get_allocated_height(view);
}

long review_list::InsertColumn(long column, const wxString& heading) {
  (void)column;
  // A width of its own, set by SetColumnWidth: a tree view that sizes the column itself measures
  // every row again each time one is added.
  AppendTextColumn(heading, wxDATAVIEW_CELL_INERT, wxCOL_WIDTH_DEFAULT, wxALIGN_LEFT, 0);
  return GetColumnCount() - 1;
}

bool review_list::GetColumn(int column, wxListItem& item) const {
  const wxDataViewColumn* c = wxDataViewListCtrl::GetColumn(static_cast<unsigned>(column));
  if (!c) return false;
  item.SetText(c->GetTitle());
  item.SetWidth(c->GetWidth());
  return true;
}

int review_list::GetColumnWidth(int column) const {
  const wxDataViewColumn* c = wxDataViewListCtrl::GetColumn(static_cast<unsigned>(column));
  return c ? std::max(c->GetWidth(), width_) : 0;
}

bool review_list::SetColumnWidth(int column, int width) {
  wxDataViewColumn* c = wxDataViewListCtrl::GetColumn(static_cast<unsigned>(column));
  if (!c) return false;
  // the widest row, with the room the tree view leaves around a cell's text
  if (width == wxLIST_AUTOSIZE) width = std::max(widest_, GetTextExtent(c->GetTitle()).x) + 12;
  // No wider than the rows need: GTK gives the last column whatever room the view has beyond
  // that, and a column made as wide as the view once would outgrow it, scrolling sideways, as
  // soon as the vertical scroll bar takes its room.
  constexpr int padding = 12;
  c->SetWidth(std::min(width, std::max(widest_, GetTextExtent(c->GetTitle()).x) + padding));
  width_ = width;
  return true;
}

long review_list::InsertItem(long row, const wxString& text) {
  note_width(text);
  wxVector<wxVariant> values;
  values.push_back(wxVariant(text));
  wxDataViewListCtrl::InsertItem(static_cast<unsigned>(row), values);
  return row;
}

wxString review_list::GetItemText(long row, int column) const {
  if (row < 0 || row >= GetItemCount()) return {};
  return GetTextValue(static_cast<unsigned>(row), static_cast<unsigned>(column));
}

void review_list::SetItemText(long row, const wxString& text) {
  if (row < 0 || row >= GetItemCount()) return;
  // A screen reader keeps the text it was told of a row, and takes a changed text in the focused
  // row for a repeat: the player would not hear what Enter or a bulk button did. A row put in
  // anew is a new row to it, heard as it now reads; with the focus on it again, at once.
  const bool focused = row == GetFocusedItem();
  const bool selected = IsSelected(row);
  const unsigned at = static_cast<unsigned>(row);
  DeleteItem(at);
  wxVector<wxVariant> values;
  values.push_back(wxVariant(text));
  wxDataViewListCtrl::InsertItem(at, values);
  if (focused) Focus(row);
  if (selected) Select(row);
  note_width(text);
}

bool review_list::GetItemRect(long row, wxRect& rect) const {
  if (row < 0 || row >= GetItemCount()) return false;
  rect = GetItemRect(RowToItem(static_cast<int>(row)));
  return rect.height > 0;
}

// Measured as rows come and change, so that fitting the column measures nothing again. A row that
// grows shorter leaves the column as wide as it was, which cuts nothing.
void review_list::note_width(const wxString& text) { widest_ = std::max(widest_, text_width(text)); }

int review_list::text_width(const wxString& text) const {
  double width = 0;
  for (const wxUniChar c : text) {
    auto [at, fresh] = advances_.try_emplace(c.GetValue(), 0.0);
    if (fresh) {
      // Sixteen in a row, so that the rounding to whole pixels is a sixteenth of one per character.
      at->second = GetTextExtent(wxString(c, 16)).x / 16.0;
    }
    width += at->second;
  }
  return static_cast<int>(std::ceil(width)) + (text.empty() ? 0 : 1);
}

long review_list::GetFocusedItem() const {
  const wxDataViewItem current = GetCurrentItem();
  return current.IsOk() ? ItemToRow(current) : -1;
}

void review_list::Focus(long row) {
  if (row >= 0 && row < GetItemCount()) SetCurrentItem(RowToItem(static_cast<int>(row)));
}

void review_list::Select(long row, bool on) {
  if (row < 0 || row >= GetItemCount()) return;
  if (on)
    SelectRow(static_cast<unsigned>(row));
  else
    UnselectRow(static_cast<unsigned>(row));
}

void review_list::EnsureVisible(long row) {
  if (row < 0 || row >= GetItemCount()) return;
  // Scrolled to by the row's place, once the tree view is on the screen and knows where its rows
  // lie: wx's own scrolling to a row holds on to the row, which GTK complains of when the row is
  // put in anew.
  GtkWidget* view = tree();
  if (view && gtk_widget_get_realized(view) && gtk_widget_get_allocated_height(view) > 1) {
    wxRect place;
    if (GetItemRect(row, place)) {
      GdkRectangle visible{};
      gtk_tree_view_get_visible_rect(GTK_TREE_VIEW(view), &visible);
      gint top = 0;
      gtk_tree_view_convert_widget_to_tree_coords(GTK_TREE_VIEW(view), 0, place.y, nullptr, &top);
      if (top < visible.y || top + place.height > visible.y + visible.height)
        gtk_tree_view_scroll_to_point(GTK_TREE_VIEW(view), -1, std::max(0, top));
    }
    // GTK scrolls to the focused row itself once it has measured its rows, which may come after
    // this; that scroll can leave the first row under the header. Looked at again for a few turns,
    // while the focus stays on the row.
    if (waits_ < 50) {
      ++waits_;
      CallAfter([this, row] {
        if (GetFocusedItem() == row) EnsureVisible(row);
      });
    }
  } else if (IsShownOnScreen() && waits_ < 50) {
    // not laid out yet: at the next turn of the event loop, a few times at most
    ++waits_;
    CallAfter([this, row] { EnsureVisible(row); });
  }
}

bool review_list::IsSelected(long row) const {
  return row >= 0 && row < GetItemCount() && IsRowSelected(static_cast<unsigned>(row));
}

}  // namespace packsync

namespace packsync {

void review_list::name_for_screen_readers(const wxString& name, const wxString& description) {
  // The tree view inside the scrolled window is what takes the focus.
  for (GtkWidget* widget : {GetHandle(), tree()}) {
    if (!widget) continue;
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) {
      atk_object_set_name(accessible, name.utf8_str());
      atk_object_set_description(accessible, description.utf8_str());
    }
  }
  // Orca does not read a table's description. It does read the name of a container the focus
  // enters, and only when it enters it: the instructions, heard once as the list comes up, and
  // not again when the focus comes back to the list from the buttons beside it.
  if (wxWindow* around = GetParent(); around && around->GetHandle())
    if (AtkObject* accessible = gtk_widget_get_accessible(around->GetHandle()))
      atk_object_set_name(accessible, description.utf8_str());
}

}  // namespace packsync

namespace packsync {

int review_list::header_height() const {
  const wxDataViewColumn* c = wxDataViewListCtrl::GetColumn(0);
  GtkWidget* button = c ? gtk_tree_view_column_get_button(GTK_TREE_VIEW_COLUMN(c->GetGtkHandle())) : nullptr;
  if (!button) return 0;
  gint least = 0, natural = 0;
  gtk_widget_get_preferred_height(button, &least, &natural);
  return natural;
}

int review_list::frame_height() const {
  GtkWidget* outer = GetHandle();
  if (!outer) return 0;
  GtkStyleContext* style = gtk_widget_get_style_context(outer);
  GtkBorder border{}, padding{};
  gtk_style_context_get_border(style, gtk_style_context_get_state(style), &border);
  gtk_style_context_get_padding(style, gtk_style_context_get_state(style), &padding);
  return border.top + border.bottom + padding.top + padding.bottom;
}

bool review_list::scroll_bar_drawn(wxOrientation direction) const {
  GtkWidget* outer = GetHandle();
  if (!outer || !GTK_IS_SCROLLED_WINDOW(outer)) return false;
  GtkScrolledWindow* scrolled = GTK_SCROLLED_WINDOW(outer);
  GtkWidget* bar = direction == wxVERTICAL ? gtk_scrolled_window_get_vscrollbar(scrolled)
                                           : gtk_scrolled_window_get_hscrollbar(scrolled);
  return bar && !gtk_scrolled_window_get_overlay_scrolling(scrolled) && gtk_widget_get_child_visible(bar) &&
         gtk_widget_get_mapped(bar);
}

int review_list::row_height() const {
  const wxDataViewColumn* c = wxDataViewListCtrl::GetColumn(0);
  GtkWidget* view = tree();
  GtkCellRenderer* cell = c ? c->GetRenderer()->GetGtkHandle() : nullptr;
  if (!view || !cell) return GetCharHeight() + 4;
  // every row as high as the cell renderer asks for text, plus the space the tree view leaves
  // between rows
  gint least = 0, natural = 0;
  gtk_cell_renderer_get_preferred_height(cell, view, &least, &natural);
  gint separator = 0;
  gtk_widget_style_get(view, "vertical-separator", &separator, nullptr);
  return natural + separator;
}

}  // namespace packsync
