// The pages' controls (controls.h).
#include "controls.h"

#include <commdlg.h>
#include <stdio.h>

#include <algorithm>

#include "page.h"
#include "wide.h"

namespace kobpanel {

// Wraps the Win32 calls that pages are built from, turning narrow strings into the system's wide
// ones and back with widen and narrow. control_maker creates controls at a placeholder size of 10
// by 10; place and place_row give them their real one when the page lays itself out. page_proc
// carries commands and notifications from a page window to the page object kept in its user data.
// lv_show_rows depends on a cache that the caller keeps for each list, and lv_fit_columns can
// measure the same cache. write_file and copy_to_clipboard return false with the reason in *error.
const wchar_t PAGE_CLASS[] = L"KOBPanelPage";

// Creates three GDI objects that destroy has to delete, so a second make needs a destroy before
// it.
void fonts::make()
{
    NONCLIENTMETRICSW ncm = {};
    ncm.cbSize = sizeof ncm;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
    normal = CreateFontIndirectW(&ncm.lfMessageFont);
    LOGFONTW b = ncm.lfMessageFont;
    b.lfWeight = FW_BOLD;
    bold = CreateFontIndirectW(&b);
    LOGFONTW m = {};
    m.lfHeight = ncm.lfMessageFont.lfHeight;
    m.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    wcscpy(m.lfFaceName, L"Courier New");
    mono = CreateFontIndirectW(&m);
}

void fonts::destroy()
{
    // A control does not own the font set in it by WM_SETFONT, so this belongs after the windows
    // using these fonts are gone. The handles end as NULL, which lets a second call do nothing.
    for (HFONT f : {normal, bold, mono})
        if (f)
            DeleteObject(f);
    normal = bold = mono = NULL;
}

HWND control_maker::make(const wchar_t *cls, const std::string &text, DWORD style, int id, DWORD ex) const
{
    // For a child window the menu argument carries the control's id, which comes back in
    // WM_COMMAND and WM_NOTIFY. The font has to be sent as well, since a new control starts with
    // the system font.
    HWND h = CreateWindowExW(ex, cls, widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent_,
                             (HMENU)(INT_PTR)id, instance_, NULL);
    SendMessageW(h, WM_SETFONT, (WPARAM)fonts_.normal, FALSE);
    return h;
}

HWND control_maker::label(const std::string &text, int id) const
{
    // SS_NOPREFIX shows an ampersand as it is instead of underlining the letter after it;
    // SS_ENDELLIPSIS ends a text too long for its place with dots.
    return make(L"STATIC", text, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, id);
}

HWND control_maker::edit(int id, const wchar_t *cue) const
{
    HWND h = make(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, id, WS_EX_CLIENTEDGE);
    // TRUE keeps the cue visible while the empty field has the focus, until something is typed.
    if (cue)
        SendMessageW(h, EM_SETCUEBANNER, TRUE, (LPARAM)cue);
    return h;
}

HWND control_maker::button(const std::string &text, int id, DWORD style) const
{
    return make(L"BUTTON", text, WS_TABSTOP | style, id);
}

HWND control_maker::list(int id, DWORD style) const
{
    HWND h = make(WC_LISTVIEWW, "", WS_TABSTOP | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | style, id,
                  WS_EX_CLIENTEDGE);
    // A mask of 0 applies the whole value, so extended styles not named here are switched off.
    SendMessageW(h, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER | LVS_EX_GRIDLINES);
    return h;
}

HWND control_maker::combo(int id, const std::vector<const char *> &items) const
{
    HWND h = make(WC_COMBOBOXW, "", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, id);
    for (const char *item : items)
        SendMessageW(h, CB_ADDSTRING, 0, (LPARAM)widen(item).c_str());
    SendMessageW(h, CB_SETCURSEL, 0, 0);
    return h;
}

HWND control_maker::text_box(int id) const
{
    HWND h = make(L"EDIT", "", WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, id, WS_EX_CLIENTEDGE);
    SendMessageW(h, WM_SETFONT, (WPARAM)fonts_.mono, FALSE);
    return h;
}

// ---- Page windows ---------------------------------------------------------

namespace {

LRESULT CALLBACK page_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    // WM_NCCREATE brings the last argument of CreateWindowExW, stored at once so that later
    // messages find the page. A window made with a null owner keeps 0 here and passes its commands
    // and notifications on to its parent.
    if (msg == WM_NCCREATE)
        SetWindowLongPtrW(w, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTW *)lp)->lpCreateParams);
    page *p = (page *)GetWindowLongPtrW(w, GWLP_USERDATA);
    switch (msg) {
    case WM_COMMAND:
        if (!p)
            return SendMessageW(GetParent(w), msg, wp, lp);
        p->command(LOWORD(wp), HIWORD(wp));
        return 0;
    case WM_NOTIFY: {
        if (!p)
            return SendMessageW(GetParent(w), msg, wp, lp);
        // r goes back to the control as its answer, which custom drawing depends on. It stays 0
        // unless notify sets it; the bool from notify plays no part here.
        LRESULT r = 0;
        p->notify((NMHDR *)lp, &r);
        return r;
    }
    }
    return DefWindowProcW(w, msg, wp, lp);
}

} // namespace

// Has to succeed before make_page_window can create anything. Registering the same class a second
// time fails and returns false.
bool register_page_class(HINSTANCE instance)
{
    WNDCLASSW pc = {};
    pc.lpfnWndProc = page_proc;
    pc.hInstance = instance;
    pc.hCursor = LoadCursor(NULL, IDC_ARROW);
    // A system colour is given as its index plus one, so that index 0 is not read as no brush.
    pc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    pc.lpszClassName = PAGE_CLASS;
    return RegisterClassW(&pc) != 0;
}

HWND make_page_window(HINSTANCE instance, HWND parent, int id, page *owner, bool visible)
{
    // WS_EX_CONTROLPARENT lets Tab move into the controls inside the page; WS_CLIPCHILDREN keeps
    // the page's background from being painted over them.
    return CreateWindowExW(WS_EX_CONTROLPARENT, PAGE_CLASS, L"", WS_CHILD | WS_CLIPCHILDREN | (visible ? WS_VISIBLE : 0),
                           0, 0, 10, 10, parent, (HMENU)(INT_PTR)id, instance, owner);
}

// ---- Texts and places -------------------------------------------------------

std::string text_of(HWND w)
{
    int n = GetWindowTextLengthW(w);
    // GetWindowTextW writes a closing zero too, so the buffer is one character longer than the
    // text and is cut back afterwards.
    std::wstring t(n + 1, L'\0');
    GetWindowTextW(w, &t[0], n + 1);
    t.resize(n);
    return narrow(t);
}

void set_text(HWND w, const std::string &s)
{
    if (text_of(w) != s)
        SetWindowTextW(w, widen(s).c_str());
}

std::string crlf(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        // A line feed gets a carriage return only where it lacks one, so text already converted
        // passes unchanged: "a\nb\r\nc" becomes "a\r\nb\r\nc".
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            r += '\r';
        r += s[i];
    }
    return r;
}

void place(HWND w, int x, int y, int width, int height)
{
    // A null window is skipped and a negative size counts as 0, so a layout may compute with a
    // page too small for its controls.
    if (w)
        MoveWindow(w, x, y, std::max(width, 0), std::max(height, 0), TRUE);
}

int text_width(HWND w, const std::string &s)
{
    HDC dc = GetDC(w);
    HFONT font = (HFONT)SendMessageW(w, WM_GETFONT, 0, 0);
    // A window's device context does not come with the control's font, and without selecting it
    // the width would be that of another font. The old object goes back in before the context is
    // released.
    HGDIOBJ old = SelectObject(dc, font ? (HGDIOBJ)font : GetStockObject(DEFAULT_GUI_FONT));
    std::wstring t = widen(s);
    SIZE z = {0, 0};
    GetTextExtentPoint32W(dc, t.c_str(), (int)t.size(), &z);
    SelectObject(dc, old);
    ReleaseDC(w, dc);
    return z.cx;
}

void place_row(int x, int y, int width, const std::vector<row_item> &items, int gap)
{
    std::vector<cell> cells;
    for (const row_item &i : items)
        cells.push_back(i.size);
    std::vector<span> spans = lay_row(x, width, cells, gap);
    for (size_t i = 0; i < items.size(); i++) {
        HWND w = items[i].window;
        // The cell of a null window has still been laid out, so its space stays empty and the
        // items after it do not move up.
        if (!w)
            continue;
        wchar_t cls[32] = {};
        GetClassNameW(w, cls, 32);
        LONG style = GetWindowLongW(w, GWL_STYLE);
        int top = y, height = ROW_HEIGHT;
        if (lstrcmpiW(cls, L"Static") == 0) {
            top = y + 4;
            height = 18;
        } else if (lstrcmpiW(cls, WC_COMBOBOXW) == 0) {
            height = 160;   // a drop-down list's height includes its list
        } else if (lstrcmpiW(cls, L"Button") == 0 && (style & BS_TYPEMASK) <= BS_DEFPUSHBUTTON) {
            // BS_PUSHBUTTON is 0 and BS_DEFPUSHBUTTON 1, so the test leaves check boxes and radio
            // buttons at the row's height. A push button reaches one pixel further at both ends: y
            // 100 gives top 99 and height 25.
            top = y - 1;
            height = ROW_HEIGHT + 2;
        }
        place(w, spans[i].x, top, spans[i].width, height);
    }
}

// ---- List views ---------------------------------------------------------

void lv_set_columns(HWND lv, const std::vector<std::pair<std::string, int>> &columns)
{
    // Deleted from the last to the first, so the indexes of those still to go do not shift.
    for (int i = lv_columns(lv) - 1; i >= 0; i--)
        SendMessageW(lv, LVM_DELETECOLUMN, i, 0);
    for (size_t i = 0; i < columns.size(); i++) {
        std::wstring t = widen(columns[i].first);
        LVCOLUMNW c = {};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM | LVCF_FMT;
        c.fmt = LVCFMT_LEFT;
        c.cx = columns[i].second;
        c.pszText = &t[0];
        c.iSubItem = (int)i;
        SendMessageW(lv, LVM_INSERTCOLUMNW, i, (LPARAM)&c);
    }
}

int lv_columns(HWND lv)
{
    HWND header = (HWND)SendMessageW(lv, LVM_GETHEADER, 0, 0);
    return header ? (int)SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) : 0;
}

void lv_show_rows(HWND lv, const std::vector<std::vector<std::string>> &rows,
                  std::vector<std::vector<std::string>> *cache)
{
    int count = (int)SendMessageW(lv, LVM_GETITEMCOUNT, 0, 0);
    // A cache of another length than the list cannot tell what is shown, so both are emptied and
    // filled anew. From here on count and cache->size() stay equal, as the steps below change them
    // together.
    if (count != (int)cache->size()) {
        SendMessageW(lv, LVM_DELETEALLITEMS, 0, 0);
        cache->clear();
        count = 0;
    }
    while (count > (int)rows.size()) {
        SendMessageW(lv, LVM_DELETEITEM, count - 1, 0);
        cache->pop_back();
        count--;
    }
    for (size_t i = 0; i < rows.size(); i++) {
        if ((int)i >= count) {
            std::string first = rows[i].empty() ? std::string() : rows[i][0];
            LVITEMW it = {};
            it.mask = LVIF_TEXT;
            it.iItem = (int)i;
            std::wstring t = widen(first);
            it.pszText = &t[0];
            SendMessageW(lv, LVM_INSERTITEMW, 0, (LPARAM)&it);
            cache->push_back(std::vector<std::string>(1, first));
            count++;
        }
        // A reference into the cache, compared cell by cell: with "7", "12" shown and "7", "13"
        // wanted, only cell 1 is sent to the list.
        std::vector<std::string> &shown = (*cache)[i];
        for (size_t k = 0; k < rows[i].size(); k++) {
            // A row just inserted has only its first cell.
            if (k < shown.size() && shown[k] == rows[i][k] && !(k > 0 && shown.size() == 1))
                continue;
            std::wstring t = widen(rows[i][k]);
            LVITEMW it = {};
            it.iSubItem = (int)k;
            it.pszText = &t[0];
            SendMessageW(lv, LVM_SETITEMTEXTW, i, (LPARAM)&it);
        }
        shown = rows[i];
    }
}

void lv_select(HWND lv, int row)
{
    LVITEMW it = {};
    it.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    it.state = LVIS_SELECTED | LVIS_FOCUSED;
    // A change of state makes the list send LVN_ITEMCHANGED, so a selection made in code takes the
    // same path as a click. A row already in this state sends nothing.
    SendMessageW(lv, LVM_SETITEMSTATE, row, (LPARAM)&it);
    SendMessageW(lv, LVM_ENSUREVISIBLE, row, FALSE);
}

std::vector<size_t> lv_selected(HWND lv)
{
    std::vector<size_t> rows;
    // The search starts after the index given, so -1 takes in row 0 and each hit becomes the next
    // start. The rows come out in ascending order, and -1 from the list ends the loop.
    int i = -1;
    while ((i = (int)SendMessageW(lv, LVM_GETNEXTITEM, i, LVNI_SELECTED)) >= 0)
        rows.push_back((size_t)i);
    return rows;
}

void lv_fit_columns(HWND lv, const std::vector<std::string> &headers,
                    const std::vector<std::vector<std::string>> &rows)
{
    std::vector<std::vector<int>> widths;
    std::vector<int> h;
    for (const std::string &t : headers)
        h.push_back(text_width(lv, t));
    // The headers go in as the first row of widths, so a list without rows still gets columns that
    // fit its titles.
    widths.push_back(h);
    for (const std::vector<std::string> &row : rows) {
        std::vector<int> w;
        for (size_t i = 0; i < row.size() && i < headers.size(); i++)
            w.push_back(text_width(lv, row[i]));
        widths.push_back(w);
    }
    RECT r;
    GetClientRect(lv, &r);
    std::vector<int> columns = fit_columns(widths, 16, r.right);
    for (size_t i = 0; i < columns.size(); i++)
        if ((int)SendMessageW(lv, LVM_GETCOLUMNWIDTH, i, 0) != columns[i])
            SendMessageW(lv, LVM_SETCOLUMNWIDTH, i, columns[i]);
}

LRESULT lv_custom_draw(NMLVCUSTOMDRAW *d)
{
    switch (d->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
        // This answer asks for a notification per row; without it the item stage below would not
        // come.
        return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: {
        HWND lv = d->nmcd.hdr.hwndFrom;
        int item = (int)d->nmcd.dwItemSpec;
        // The list itself is asked, because the selected flag in uItemState does not work
        // correctly for a list with LVS_SHOWSELALWAYS.
        if (SendMessageW(lv, LVM_GETITEMSTATE, item, LVIS_SELECTED) & LVIS_SELECTED) {
            // Drawn as not selected, in the colours of a selected row.
            d->nmcd.uItemState &= ~(CDIS_SELECTED | CDIS_FOCUS);
            d->clrText = GetSysColor(COLOR_HIGHLIGHTTEXT);
            d->clrTextBk = GetSysColor(COLOR_HIGHLIGHT);
        }
        return CDRF_DODEFAULT;
    }
    }
    return CDRF_DODEFAULT;
}

// ---- Files and the clipboard ----------------------------------------------

namespace {

std::string system_error_text(DWORD code)
{
    wchar_t *buf = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
    // in buf, which LocalFree has to release. The trailing line end and full stop are cut so the
    // code can follow: "Access is denied.\r\n" for 5 becomes "Access is denied (system error 5)".
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                   code, 0, (LPWSTR)&buf, 0, NULL);
    std::string s = buf ? narrow(buf) : std::string();
    if (buf)
        LocalFree(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "system error " + std::to_string(code) : s + " (system error " + std::to_string(code) + ")";
}

} // namespace

bool ask_save_path(HWND owner, const wchar_t *filter, const wchar_t *ext, const std::string &suggested,
                   std::string *path)
{
    std::wstring name = widen(suggested);
    // The dialog reads the suggested name from this buffer and writes the chosen path into it, so
    // it is sized for a long path and not for the name.
    std::vector<wchar_t> buf(32768, L'\0');
    lstrcpynW(buf.data(), name.c_str(), (int)buf.size());
    OPENFILENAMEW o = {};
    o.lStructSize = sizeof o;
    o.hwndOwner = owner;
    o.lpstrFilter = filter;
    o.lpstrFile = buf.data();
    o.nMaxFile = (DWORD)buf.size();
    o.lpstrDefExt = ext;
    // OFN_NOCHANGEDIR restores the process's current directory, which browsing in the dialog would
    // otherwise move, and relative paths with it.
    o.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (!GetSaveFileNameW(&o))
        return false;
    *path = narrow(buf.data());
    return true;
}

bool write_file(const std::string &path, const void *data, size_t size, std::string *error)
{
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) {
        *error = "cannot write " + path + ": " + system_error_text(GetLastError());
        return false;
    }
    const char *p = (const char *)data;
    size_t left = size;
    while (left > 0) {
        // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 MiB, and the
        // loop advances by what was really written. A size of 0 skips the loop and leaves an empty
        // file.
        DWORD n = 0, chunk = (DWORD)std::min<size_t>(left, 1 << 20);
        if (!WriteFile(f, p, chunk, &n, NULL) || n == 0) {
            *error = "cannot write " + path + ": " + system_error_text(GetLastError());
            // The file was opened without sharing, so it has to be closed before the incomplete
            // result can be deleted.
            CloseHandle(f);
            DeleteFileW(widen(path).c_str());
            return false;
        }
        p += n;
        left -= n;
    }
    if (!CloseHandle(f)) {
        *error = "cannot write " + path + ": " + system_error_text(GetLastError());
        return false;
    }
    return true;
}

bool copy_to_clipboard(HWND owner, const std::string &text, std::string *error)
{
    std::wstring w = widen(text);
    // Another program may hold the clipboard for a moment.
    bool open = false;
    // Each failed try is followed by 20 ms of sleep, so a clipboard that stays taken holds the
    // calling thread for about 200 ms.
    for (int i = 0; i < 10 && !(open = OpenClipboard(owner) != 0); i++)
        Sleep(20);
    if (!open) {
        *error = "the clipboard is in use: " + system_error_text(GetLastError());
        return false;
    }
    // The clipboard takes only movable global memory, and CF_UNICODETEXT ends at a zero, hence the
    // one extra character.
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (w.size() + 1) * sizeof(wchar_t));
    void *p = mem ? GlobalLock(mem) : nullptr;
    bool ok = false;
    if (p) {
        memcpy(p, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
        GlobalUnlock(mem);
        EmptyClipboard();
        ok = SetClipboardData(CF_UNICODETEXT, mem) != NULL;
    }
    // After a successful SetClipboardData the memory belongs to the system and must not be freed;
    // on every failing path it is still ours.
    if (!ok) {
        *error = "cannot put the text on the clipboard: " + system_error_text(GetLastError());
        if (mem)
            GlobalFree(mem);
    }
    CloseClipboard();
    return ok;
}

std::string file_stamp()
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    char buf[32];
    // Fixed widths with the largest unit first make the names sort by time. Two calls within one
    // second give the same stamp.
    snprintf(buf, sizeof buf, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return buf;
}

} // namespace kobpanel
