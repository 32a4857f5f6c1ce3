// What every page of the panel builds its windows with: making controls in
// the panel's fonts, reading and setting their texts, placing a row of them
// (layout.h computes where), list views that change only the cells that
// differ and keep their highlight, and the save dialog, files and the
// clipboard.
#ifndef KOBPANEL_CONTROLS_H
#define KOBPANEL_CONTROLS_H

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <utility>
#include <vector>

#include "layout.h"

namespace kobpanel {

struct fonts {
    HFONT normal = NULL, bold = NULL, mono = NULL;
    // The system's message font, bold, and Courier New of its height.
    void make();
    void destroy();
};

// Child controls of one parent window, in the panel's font.
class control_maker {
public:
    control_maker(HINSTANCE instance, HWND parent, const fonts &f) : instance_(instance), parent_(parent), fonts_(f) {}

    HWND make(const wchar_t *cls, const std::string &text, DWORD style, int id, DWORD ex = 0) const;
    HWND label(const std::string &text, int id = -1) const;
    HWND edit(int id, const wchar_t *cue = nullptr) const;
    HWND button(const std::string &text, int id, DWORD style = BS_PUSHBUTTON) const;
    // A list view in report style, one row selected at a time unless style
    // says otherwise.
    HWND list(int id, DWORD style = LVS_SINGLESEL) const;
    HWND combo(int id, const std::vector<const char *> &items) const;
    // A read-only box of monospaced lines.
    HWND text_box(int id) const;
    HWND parent() const { return parent_; }
    const fonts &font() const { return fonts_; }
    HINSTANCE instance() const { return instance_; }

private:
    HINSTANCE instance_;
    HWND parent_;
    fonts fonts_;
};

// A page's own window: its controls' commands and notifications go to the
// page object given at creation (see page.h); without one, to the parent.
extern const wchar_t PAGE_CLASS[];
bool register_page_class(HINSTANCE instance);
class page;
HWND make_page_window(HINSTANCE instance, HWND parent, int id, page *owner, bool visible);

std::string text_of(HWND w);
// Sets the text when it differs (no flicker, no caret jump).
void set_text(HWND w, const std::string &text);
// Line ends as an edit control shows them.
std::string crlf(const std::string &text);
void place(HWND w, int x, int y, int width, int height);
// The width of text in w's font.
int text_width(HWND w, const std::string &text);

// A row of controls from x within width, at y: each window with its cell
// (layout.h). Labels sit on the text line of the fields beside them; a
// drop-down list keeps room for its list below.
struct row_item {
    HWND window;
    cell size;
};
const int ROW_HEIGHT = 23;
void place_row(int x, int y, int width, const std::vector<row_item> &items, int gap = 6);

// ---- List views -------------------------------------------------------------

void lv_set_columns(HWND lv, const std::vector<std::pair<std::string, int>> &columns);
int lv_columns(HWND lv);
// Shows rows, changing only the cells that differ (no flicker at ten
// updates a second). cache holds what is shown.
void lv_show_rows(HWND lv, const std::vector<std::vector<std::string>> &rows,
                  std::vector<std::vector<std::string>> *cache);
void lv_select(HWND lv, int row);
std::vector<size_t> lv_selected(HWND lv);
// Columns as wide as their header or widest cell (rows as shown in cache);
// the last takes what is left of the list's width.
void lv_fit_columns(HWND lv, const std::vector<std::string> &headers,
                    const std::vector<std::vector<std::string>> &rows);
// NM_CUSTOMDRAW of a list view: a selected row is drawn in the highlight
// colour also while another control has the focus (the list's own drawing
// turns it pale grey then, and the row is lost from sight).
LRESULT lv_custom_draw(NMLVCUSTOMDRAW *d);

// ---- Files and the clipboard ----------------------------------------------

// The system's Save As dialog. filter as the dialog takes it ("CSV
// files\0*.csv\0"), ext the extension added when none is typed. False when
// the user cancelled.
bool ask_save_path(HWND owner, const wchar_t *filter, const wchar_t *ext, const std::string &suggested,
                   std::string *path);
// Writes the whole file (replacing one that is there); *error says why not.
bool write_file(const std::string &path, const void *data, size_t size, std::string *error);
// Puts the text on the clipboard as Unicode text.
bool copy_to_clipboard(HWND owner, const std::string &text, std::string *error);
// "20260101-120000": for the names the save dialog suggests.
std::string file_stamp();

} // namespace kobpanel

#endif
