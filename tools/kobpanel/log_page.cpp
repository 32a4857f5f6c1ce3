// The Call log page (log_page.h).
#include "log_page.h"

#include <stdio.h>

#include <algorithm>

#include "ids.h"
#include "wide.h"
#include "win32/library_bus.h"

namespace kobpanel {

namespace {

// Shows the calls made as rows of a list that holds no text itself. note_calls and note_control
// add entries to log_, then refresh tells the list the new count, and the list asks notify for
// each cell it draws. Every change to log_ therefore has to be followed by refresh, or the list's
// count and the log disagree. Buttons, menu and keys lead to the same copy and save, which report
// through the host's status bar.
const char POLLS_LABEL[] = "Log every polling call (otherwise only those whose status changes)";

} // namespace

void log_page::create(panel_host *host, const control_maker &main, HWND tabs_parent)
{
    host_ = host;
    window_ = make_page_window(main.instance(), tabs_parent, IDC_PAGE_LOG, this, false);
    control_maker make(main.instance(), window_, main.font());
    polls_ = make.button(POLLS_LABEL, IDC_LOG_POLLS, BS_AUTOCHECKBOX);
    clear_ = make.button("Clear", IDC_LOG_CLEAR);
    copy_ = make.button("Copy", IDC_LOG_COPY);
    save_ = make.button("Save as CSV\xe2\x80\xa6", IDC_LOG_SAVE);
    count_ = make.label("", IDC_LOG_COUNT);
    // Owner data: the rows are read from the log as they are drawn. Several
    // rows can be selected, to copy them.
    list_ = make.list(IDC_LOG, LVS_OWNERDATA);
    // The order of the columns is tied to the iSubItem cases in notify and to layout, which
    // stretches column 4.
    lv_set_columns(list_, {{"Time", 92}, {"Call", 250}, {"Status", 120}, {"ms", 50}, {"Result", 400}});
}

void log_page::layout(int w, int h)
{
    int y = 8;
    auto button = [](HWND b) { return fixed(text_width(b, text_of(b)) + 24); };
    place_row(10, y, w - 20,
              {{polls_, fixed(text_width(polls_, POLLS_LABEL) + 30)},
               {clear_, button(clear_)},
               {copy_, button(copy_)},
               {save_, button(save_)},
               {count_, growing(120)}});
    y += ROW_HEIGHT + 8;
    place(list_, 10, y, w - 20, h - y - 8);
    RECT lr;
    // Read after the list is placed, since the last column is sized from its new client width:
    // with 800 pixels and 512 used by the first four columns, Result gets 288. Below 150 it stops
    // shrinking and the list scrolls sideways.
    GetClientRect(list_, &lr);
    int used = 0;
    for (int i = 0; i < 4; i++)
        used += (int)SendMessageW(list_, LVM_GETCOLUMNWIDTH, i, 0);
    SendMessageW(list_, LVM_SETCOLUMNWIDTH, 4, std::max<int>(lr.right - used, 150));
}

void log_page::command(int id, int code)
{
    if (code != BN_CLICKED)
        return;
    switch (id) {
    case IDC_LOG_POLLS:
        all_polls_ = SendMessageW(polls_, BM_GETCHECK, 0, 0) == BST_CHECKED;
        break;
    case IDC_LOG_CLEAR:
        log_.clear();
        refresh(true);
        break;
    case IDC_LOG_COPY:
        copy(false);
        break;
    case IDC_LOG_COPY_ALL:
        copy(true);
        break;
    case IDC_LOG_SAVE:
        save();
        break;
    }
}

bool log_page::notify(NMHDR *n, LRESULT *result)
{
    if (n->idFrom != IDC_LOG)
        return false;
    switch (n->code) {
    case NM_CUSTOMDRAW:
        *result = lv_custom_draw((NMLVCUSTOMDRAW *)n);
        return true;
    case NM_RCLICK: {
        POINT at;
        GetCursorPos(&at);
        menu(at);
        return true;
    }
    case LVN_GETDISPINFOW: {
        NMLVDISPINFOW *d = (NMLVDISPINFOW *)n;
        // A row outside the log is answered without text, so an index the list still holds from a
        // larger count is never used to read log_.
        if (!(d->item.mask & LVIF_TEXT) || d->item.iItem < 0 || (size_t)d->item.iItem >= log_.size())
            return true;
        const log_entry &e = log_.at((size_t)d->item.iItem);
        std::string t;
        char ms[24];
        switch (d->item.iSubItem) {
        case 0: t = e.when; break;
        case 1: t = e.call; break;
        case 2: t = e.status_text; break;
        case 3: snprintf(ms, sizeof ms, "%.1f", e.duration_ms); t = ms; break;
        case 4: t = e.result; break;
        }
        std::wstring w = widen(t);
        // The buffer belongs to the list; lstrcpynW cuts longer text to cchTextMax and still ends
        // it with a null.
        lstrcpynW(d->item.pszText, w.c_str(), d->item.cchTextMax);
        return true;
    }
    }
    return false;
}

bool log_page::key(const MSG &msg)
{
    // GetKeyState is negative while the key is down, so this lets through only Ctrl combinations
    // typed in the list.
    if (msg.message != WM_KEYDOWN || msg.hwnd != list_ || GetKeyState(VK_CONTROL) >= 0)
        return false;
    if (msg.wParam == 'C') {
        copy(false);
        return true;
    }
    if (msg.wParam == 'A') {
        LVITEMW it = {};
        it.stateMask = LVIS_SELECTED;
        it.state = LVIS_SELECTED;
        // Index -1 applies the state to all items in one message.
        SendMessageW(list_, LVM_SETITEMSTATE, (WPARAM)-1, (LPARAM)&it);
        return true;
    }
    return false;
}

void log_page::menu(POINT at)
{
    HMENU m = CreatePopupMenu();
    size_t selected = lv_selected(list_).size();
    AppendMenuW(m, MF_STRING | (selected ? 0 : MF_GRAYED), IDC_LOG_COPY, L"&Copy\tCtrl+C");
    AppendMenuW(m, MF_STRING, IDC_LOG_COPY_ALL, L"Copy &all");
    AppendMenuW(m, MF_SEPARATOR, 0, NULL);
    AppendMenuW(m, MF_STRING, IDC_LOG_SAVE, L"&Save as CSV\x2026");
    // TPM_RETURNCMD gives back the chosen id instead of posting WM_COMMAND, and 0 when the menu is
    // dismissed. The choice is then passed on as BN_CLICKED, the only code command accepts.
    int id = TrackPopupMenu(m, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, NULL);
    DestroyMenu(m);
    if (id)
        command(id, BN_CLICKED);
}

void log_page::copy(bool all)
{
    std::vector<size_t> rows = lv_selected(list_);
    // With nothing selected, the button and Ctrl+C copy the whole log; the menu greys its Copy in
    // that case and offers Copy all instead.
    bool whole = all || rows.empty();
    std::string text = whole ? log_tab_text(log_) : log_tab_text(log_, &rows);
    size_t n = whole ? log_.size() : rows.size();
    std::string error;
    if (!copy_to_clipboard(GetAncestor(window_, GA_ROOT), text, &error)) {
        host_->set_status(STATUS_CALL, "Copy: " + error);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    host_->set_status(STATUS_CALL, std::string(whole ? "Copied the whole log: " : "Copied ") + std::to_string(n) +
                                       (n == 1 ? " entry" : " entries") + " (tab-separated, with a header line)");
}

void log_page::save()
{
    std::string path;
    // Without a chosen path nothing is written and the status bar keeps its text.
    if (!ask_save_path(GetAncestor(window_, GA_ROOT), L"CSV files (*.csv)\0*.csv\0All files\0*.*\0", L"csv",
                       "kobpanel-log-" + file_stamp() + ".csv", &path))
        return;
    std::string csv = log_csv(log_);
    std::string error;
    if (!write_file(path, csv.data(), csv.size(), &error)) {
        host_->set_status(STATUS_CALL, "Save as CSV: " + error);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    host_->set_status(STATUS_CALL, "Saved " + std::to_string(log_.size()) + (log_.size() == 1 ? " entry" : " entries") +
                                       " of the log to " + path);
}

void log_page::note_calls(const std::vector<outcome> &calls, bool poll)
{
    if (calls.empty())
        return;
    uint64_t before = log_.total();
    size_t size_before = log_.size();
    // The user's calls skip the filter altogether; only polls are put to it, along with the check
    // box's state.
    for (const outcome &o : calls)
        if (!poll || filter_.keep(o, all_polls_))
            log_.add(o, poll);
    // total() counts on when old entries fall out, size() does not. From 500 entries, adding 3 and
    // reaching 503 is a plain append; a smaller size means rows went from the log, so the same
    // index now names another entry and the list must be redrawn whole.
    if (log_.total() != before)
        refresh(log_.size() < size_before + (size_t)(log_.total() - before));
}

void log_page::note_control(const std::string &line, bool ok, const std::string &text)
{
    // A control command shows in the log as its line.
    log_.add_entry(kob::local_clock_text(), "control: " + line, ok ? "ok" : "error", text);
    refresh(true);
}

void log_page::refresh(bool dropped)
{
    int before = (int)SendMessageW(list_, LVM_GETITEMCOUNT, 0, 0);
    int top = (int)SendMessageW(list_, LVM_GETTOPINDEX, 0, 0);
    int per_page = (int)SendMessageW(list_, LVM_GETCOUNTPERPAGE, 0, 0);
    // Follows new entries only if the user was at the end, give or take a row: with 100 rows and
    // 20 per page, top 79 counts as the end and top 78 does not. It has to be worked out before
    // the count changes.
    bool at_end = before == 0 || top + per_page >= before - 1;
    // After a plain append the flags keep the scroll position and spare the rows already drawn, so
    // frequent polls neither flicker nor move what is being read.
    SendMessageW(list_, LVM_SETITEMCOUNT, log_.size(), dropped ? 0 : LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
    if (dropped)
        InvalidateRect(list_, NULL, FALSE);
    if (at_end && log_.size() > 0)
        SendMessageW(list_, LVM_ENSUREVISIBLE, log_.size() - 1, FALSE);
    set_text(count_, std::to_string(log_.size()) + " entries shown, " + std::to_string(log_.total()) +
                         " logged since start");
}

} // namespace kobpanel
