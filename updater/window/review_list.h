#pragma once
// The exclusion panel's list: one line of text per pending change, a focused row, Enter on a row.
// Windows keeps its native list view, which screen readers read row by row. On GTK wx's own list
// control is drawn by wx itself and is a silent, empty panel to a screen reader, so there the list
// is GTK's own tree view, which tells a screen reader each row, its position and its changes. Both
// answer the same calls, those of a report-mode wxListView that the panel uses.
#ifdef __WXMSW__
#include <wx/listctrl.h>

namespace packsync {
using review_list = wxListView;
// How wide a row's text is drawn in the list.
inline int text_width(const review_list* list, const wxString& text) { return list->GetTextExtent(text).x; }
}  // namespace packsync
#else
#include <unordered_map>

#include <wx/dataview.h>
#include <wx/listctrl.h>

namespace packsync {

class review_list : public wxDataViewListCtrl {
 public:
  // Enter (or a double click) on a row sends the list's wxEVT_LIST_ITEM_ACTIVATED.
  review_list(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style);

  using wxDataViewListCtrl::EnsureVisible;
  using wxDataViewListCtrl::GetItemRect;
  using wxDataViewListCtrl::IsSelected;
  using wxDataViewListCtrl::Select;

  long InsertColumn(long column, const wxString& heading);
  bool GetColumn(int column, wxListItem& item) const;
  int GetColumnWidth(int column) const;
  // wxLIST_AUTOSIZE: as wide as the widest row.
  bool SetColumnWidth(int column, int width);

  long InsertItem(long row, const wxString& text);
  wxString GetItemText(long row, int column = 0) const;
  void SetItemText(long row, const wxString& text);
  bool GetItemRect(long row, wxRect& rect) const;

  // The focused row, the one that Enter acts on; -1 for none.
  long GetFocusedItem() const;
  void Focus(long row);
  void Select(long row, bool on = true);
  bool IsSelected(long row) const;
  void EnsureVisible(long row);

  // What a screen reader says of the list when the focus comes to it: its name each time, its
  // description once.
  void name_for_screen_readers(const wxString& name, const wxString& description);

  // How wide the text is drawn in the list, summed from each character's width, measured once:
  // measuring each row's text through Pango costs about 20 us, and the panel measures every row
  // twice while it fills (5000 rows: about 200 ms of its fill). Kerning only narrows a line, and
  // the sum is rounded up with a pixel to spare, so a column fitted by it shows every row whole.
  int text_width(const wxString& text) const;

  // What the tree view will take for its header and for each row, known before it is shown.
  int header_height() const;
  int row_height() const;
  // The height that the list's frame takes, above and below the tree view together.
  int frame_height() const;
  // Whether the list draws its scroll bar of that direction beside the rows, not over them.
  bool scroll_bar_drawn(wxOrientation direction) const;

 protected:
  // The tree view's own area inside the scroll bars and the frame, header included: where the
  // rows are drawn. (wx's own answer is the outer size.)
  void DoGetClientSize(int* width, int* height) const override;

 private:
  GtkWidget* tree() const;
  void note_width(const wxString& text);
  mutable std::unordered_map<wxUniChar::value_type, double> advances_;
  int widest_ = 0;
  int width_ = 0;
  int waits_ = 0;  // the column's width as last set: GTK tells its own only once it is shown
};

inline int text_width(const review_list* list, const wxString& text) { return list->text_width(text); }

}  // namespace packsync
#endif
