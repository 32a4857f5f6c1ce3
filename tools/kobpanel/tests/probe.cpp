// kobpanel_probe.exe: looks at and works the panel from outside, as a
// person at the screen would, for the end-to-end test (e2e.py). It finds
// the panel's window by its class, reads its controls' texts (WM_GETTEXT;
// list views, tab names and status bar parts through a buffer in the
// panel's own memory, since those messages carry pointers), types into
// fields and clicks buttons.
//
//   kobpanel_probe wait MS             wait for the window; prints its process id
//   kobpanel_probe dump                every control as JSON (texts, list rows, status parts, tabs), and
//                                      which has the focus; fails when a control did not answer
//   kobpanel_probe set-text ID TEXT    WM_SETTEXT on control ID
//   kobpanel_probe click ID            BM_CLICK on button ID
//   kobpanel_probe select ID ROW       selects row ROW of list view ID
//   kobpanel_probe unselect ID         no row of list view ID selected
//   kobpanel_probe tab NAME            clicks the tab of that name
//   kobpanel_probe ping MS             does the window answer within MS? prints the round trip in ms
//   kobpanel_probe rect                the window's rectangle on the screen: x y width height
//   kobpanel_probe close MS            WM_CLOSE; waits up to MS for the process to end, prints its exit code
//   kobpanel_probe windows             the visible top-level windows: process id, class, title (for a test's report)
//   kobpanel_probe focus ID            clicks into control ID, as a person does to type there
//   kobpanel_probe item-rect ID ROW    where row ROW of list view ID is on the screen: x y width height
//   kobpanel_probe syscolor INDEX      a system colour (COLOR_HIGHLIGHT is 13): red green blue
//   kobpanel_probe save-as PATH MS     waits up to MS for the panel's Save As dialog, types PATH
//                                      into its file name and presses Save; waits for it to close
//   kobpanel_probe clipboard           the clipboard's text
//
// Exit status 0 done, 1 it did not work (said on standard error), 2 bad arguments.
#include <windows.h>
#include <commctrl.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ids.h"
#include "wide.h"

namespace {

using kobpanel::narrow;
using kobpanel::widen;

using nlohmann::json;

const DWORD SEND_TIMEOUT_MS = 5000;

int fail(const std::string &what)
{
    fprintf(stderr, "kobpanel_probe: %s\n", what.c_str());
    return 1;
}

HWND find_panel()
{
    return FindWindowW(KOBPANEL_WINDOW_CLASS, NULL);
}

// Set when a message got no answer within its time-out: a dump made then
// holds empty texts that the panel never showed.
bool unanswered = false;

bool send(HWND w, UINT msg, WPARAM wp, LPARAM lp, DWORD_PTR *result = nullptr)
{
    DWORD_PTR r = 0;
    bool ok = SendMessageTimeoutW(w, msg, wp, lp, SMTO_NORMAL, SEND_TIMEOUT_MS, &r) != 0;
    if (!ok && IsWindow(w))
        unanswered = true;
    if (result)
        *result = r;
    return ok;
}

// A buffer in the panel's process for the messages that carry pointers.
class remote {
public:
    explicit remote(HWND w, size_t size) : size_(size)
    {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (process_)
            base_ = (char *)VirtualAllocEx(process_, NULL, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~remote()
    {
        if (base_)
            VirtualFreeEx(process_, base_, 0, MEM_RELEASE);
        if (process_)
            CloseHandle(process_);
    }
    bool ok() const { return base_ != nullptr; }
    char *at(size_t offset) const { return base_ + offset; }
    bool write(size_t offset, const void *data, size_t n)
    {
        SIZE_T done = 0;
        return WriteProcessMemory(process_, base_ + offset, data, n, &done) && done == n;
    }
    bool read(size_t offset, void *data, size_t n)
    {
        SIZE_T done = 0;
        return ReadProcessMemory(process_, base_ + offset, data, n, &done) && done == n;
    }

private:
    HANDLE process_ = NULL;
    char *base_ = nullptr;
    size_t size_;
};

const size_t TEXT_CHARS = 1024;

std::string window_text(HWND w)
{
    wchar_t buf[TEXT_CHARS] = {};
    DWORD_PTR n = 0;
    if (!send(w, WM_GETTEXT, TEXT_CHARS, (LPARAM)buf, &n))
        return std::string();
    return narrow(std::wstring(buf, n < TEXT_CHARS ? n : TEXT_CHARS - 1));
}

std::string class_of(HWND w)
{
    wchar_t buf[64] = {};
    GetClassNameW(w, buf, 64);
    return narrow(buf);
}

json list_rows(HWND lv)
{
    json rows = json::array();
    DWORD_PTR count = 0, columns = 0;
    HWND header = NULL;
    DWORD_PTR h = 0;
    if (!send(lv, LVM_GETITEMCOUNT, 0, 0, &count) || !send(lv, LVM_GETHEADER, 0, 0, &h))
        return rows;
    header = (HWND)h;
    if (header)
        send(header, HDM_GETITEMCOUNT, 0, 0, &columns);
    if (columns == 0)
        columns = 1;
    remote mem(lv, sizeof(LVITEMW) + TEXT_CHARS * sizeof(wchar_t));
    if (!mem.ok())
        return rows;
    for (DWORD_PTR i = 0; i < count; i++) {
        json row = json::array();
        for (DWORD_PTR c = 0; c < columns; c++) {
            LVITEMW it = {};
            it.iSubItem = (int)c;
            it.cchTextMax = TEXT_CHARS;
            it.pszText = (LPWSTR)mem.at(sizeof(LVITEMW));
            wchar_t empty = 0;
            mem.write(sizeof(LVITEMW), &empty, sizeof empty);
            mem.write(0, &it, sizeof it);
            DWORD_PTR n = 0;
            send(lv, LVM_GETITEMTEXTW, i, (LPARAM)mem.at(0), &n);
            std::wstring text(TEXT_CHARS, L'\0');
            mem.read(sizeof(LVITEMW), &text[0], TEXT_CHARS * sizeof(wchar_t));
            text.resize(wcsnlen(text.c_str(), TEXT_CHARS));
            row.push_back(narrow(text));
        }
        rows.push_back(row);
    }
    return rows;
}

json status_parts(HWND sb)
{
    json parts = json::array();
    DWORD_PTR n = 0;
    send(sb, SB_GETPARTS, 0, 0, &n);
    remote mem(sb, TEXT_CHARS * sizeof(wchar_t));
    for (DWORD_PTR i = 0; i < n && mem.ok(); i++) {
        std::wstring text(TEXT_CHARS, L'\0');
        wchar_t empty = 0;
        mem.write(0, &empty, sizeof empty);
        DWORD_PTR r = 0;
        send(sb, SB_GETTEXTW, i, (LPARAM)mem.at(0), &r);
        mem.read(0, &text[0], TEXT_CHARS * sizeof(wchar_t));
        text.resize(wcsnlen(text.c_str(), TEXT_CHARS));
        parts.push_back(narrow(text));
    }
    return parts;
}

json tab_names(HWND tabs)
{
    json names = json::array();
    DWORD_PTR n = 0;
    send(tabs, TCM_GETITEMCOUNT, 0, 0, &n);
    remote mem(tabs, sizeof(TCITEMW) + TEXT_CHARS * sizeof(wchar_t));
    for (DWORD_PTR i = 0; i < n && mem.ok(); i++) {
        TCITEMW it = {};
        it.mask = TCIF_TEXT;
        it.pszText = (LPWSTR)mem.at(sizeof(TCITEMW));
        it.cchTextMax = TEXT_CHARS;
        mem.write(0, &it, sizeof it);
        send(tabs, TCM_GETITEMW, i, (LPARAM)mem.at(0));
        std::wstring text(TEXT_CHARS, L'\0');
        mem.read(sizeof(TCITEMW), &text[0], TEXT_CHARS * sizeof(wchar_t));
        text.resize(wcsnlen(text.c_str(), TEXT_CHARS));
        names.push_back(narrow(text));
    }
    return names;
}

BOOL CALLBACK add_child(HWND c, LPARAM lp)
{
    ((std::vector<HWND> *)lp)->push_back(c);
    return TRUE;
}

std::vector<HWND> children(HWND w)
{
    std::vector<HWND> r;
    EnumChildWindows(w, add_child, (LPARAM)&r);
    return r;
}

HWND control(HWND panel, int id)
{
    for (HWND c : children(panel))
        if (GetDlgCtrlID(c) == id)
            return c;
    return NULL;
}

int dump(HWND panel)
{
    json out;
    out["title"] = window_text(panel);
    json controls = json::object();
    for (HWND c : children(panel)) {
        int id = GetDlgCtrlID(c);
        if (id <= 0 || id >= 0xffff)
            continue;
        json j;
        j["class"] = class_of(c);
        j["text"] = window_text(c);
        j["visible"] = IsWindowVisible(c) != 0;
        j["enabled"] = IsWindowEnabled(c) != 0;
        std::string cls = class_of(c);
        if (cls == "SysListView32")
            j["rows"] = list_rows(c);
        else if (cls == "msctls_statusbar32")
            j["parts"] = status_parts(c);
        else if (cls == "SysTabControl32")
            j["tabs"] = tab_names(c);
        else if (cls == "Button") {
            DWORD_PTR check = 0;
            send(c, BM_GETCHECK, 0, 0, &check);
            j["checked"] = check == BST_CHECKED;
        }
        controls[std::to_string(id)] = j;
    }
    out["controls"] = controls;
    // The control that has the keyboard focus (0: none of the panel's).
    GUITHREADINFO gti = {};
    gti.cbSize = sizeof gti;
    DWORD thread = GetWindowThreadProcessId(panel, NULL);
    out["focus"] = GetGUIThreadInfo(thread, &gti) && gti.hwndFocus ? GetDlgCtrlID(gti.hwndFocus) : 0;
    if (unanswered)
        return fail("the panel did not answer every message within " + std::to_string(SEND_TIMEOUT_MS) + " ms");
    printf("%s\n", out.dump().c_str());
    return 0;
}

// Selects the row; row -1 with on false: no row selected.
int select_row(HWND lv, int row, bool on = true)
{
    remote mem(lv, sizeof(LVITEMW));
    if (!mem.ok())
        return fail("cannot reach the panel's memory");
    LVITEMW it = {};
    it.stateMask = on ? LVIS_SELECTED | LVIS_FOCUSED : LVIS_SELECTED;
    it.state = on ? LVIS_SELECTED | LVIS_FOCUSED : 0;
    mem.write(0, &it, sizeof it);
    DWORD_PTR ok = 0;
    if (!send(lv, LVM_SETITEMSTATE, row, (LPARAM)mem.at(0), &ok) || !ok)
        return fail("the list did not select row " + std::to_string(row));
    return 0;
}

int click_tab(HWND tabs, const std::string &name)
{
    json names = tab_names(tabs);
    for (size_t i = 0; i < names.size(); i++) {
        if (names[i] != name)
            continue;
        remote mem(tabs, sizeof(RECT));
        RECT r = {};
        if (!mem.ok() || !send(tabs, TCM_GETITEMRECT, i, (LPARAM)mem.at(0)) || !mem.read(0, &r, sizeof r))
            return fail("cannot find where the tab is");
        LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        send(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
        send(tabs, WM_LBUTTONUP, 0, at);
        return 0;
    }
    return fail("no tab named " + name + " (tabs: " + names.dump() + ")");
}

BOOL CALLBACK print_window(HWND w, LPARAM)
{
    if (!IsWindowVisible(w))
        return TRUE;
    wchar_t title[256] = {};
    GetWindowTextW(w, title, 256);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    printf("%lu %s \"%s\"\n", (unsigned long)pid, class_of(w).c_str(), narrow(title).c_str());
    return TRUE;
}

int usage()
{
    fprintf(stderr, "usage: kobpanel_probe wait MS | dump | set-text ID TEXT | click ID | select ID ROW | tab NAME |"
                    " unselect ID | ping MS | rect | close MS | windows | focus ID | item-rect ID ROW | syscolor INDEX |"
                    " save-as PATH MS | clipboard\n");
    return 2;
}

int item_rect(HWND lv, int row)
{
    remote mem(lv, sizeof(RECT));
    RECT r = {};
    r.left = LVIR_BOUNDS;
    DWORD_PTR ok = 0;
    if (!mem.ok() || !mem.write(0, &r, sizeof r) || !send(lv, LVM_GETITEMRECT, row, (LPARAM)mem.at(0), &ok) || !ok ||
        !mem.read(0, &r, sizeof r))
        return fail("no rectangle for row " + std::to_string(row));
    MapWindowPoints(lv, NULL, (POINT *)&r, 2);
    printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return 0;
}

struct dialog_search {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK find_dialog(HWND w, LPARAM lp)
{
    dialog_search *s = (dialog_search *)lp;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == s->pid && IsWindowVisible(w) && class_of(w) == "#32770") {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// The file name field of a Save As dialog: the combo box or edit control the
// dialog names for it (cmb13, edt1), else its first edit control.
HWND file_name_field(HWND dialog)
{
    const int CMB13 = 0x47c, EDT1 = 0x480;
    HWND first_edit = NULL;
    for (HWND c : children(dialog)) {
        int id = GetDlgCtrlID(c);
        if ((id == CMB13 || id == EDT1) && IsWindowVisible(c))
            return c;
        if (!first_edit && class_of(c) == "Edit" && IsWindowVisible(c))
            first_edit = c;
    }
    return first_edit;
}

int save_as(HWND panel, const std::string &path, DWORD timeout)
{
    dialog_search s = {0, NULL};
    GetWindowThreadProcessId(panel, &s.pid);
    DWORD deadline = GetTickCount() + timeout;
    while (!s.found) {
        EnumWindows(find_dialog, (LPARAM)&s);
        if (s.found)
            break;
        if ((LONG)(deadline - GetTickCount()) <= 0)
            return fail("no Save As dialog appeared");
        Sleep(100);
    }
    HWND field = file_name_field(s.found);
    if (!field)
        return fail("the dialog has no file name field");
    std::wstring t = widen(path);
    DWORD_PTR ok = 0;
    if (!send(field, WM_SETTEXT, 0, (LPARAM)t.c_str(), &ok))
        return fail("the file name field did not take the text");
    HWND save = GetDlgItem(s.found, IDOK);
    PostMessageW(s.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)save);
    while (IsWindow(s.found) && IsWindowVisible(s.found)) {
        if ((LONG)(deadline - GetTickCount()) <= 0)
            return fail("the Save As dialog did not close");
        Sleep(100);
    }
    return 0;
}

int clipboard_text()
{
    for (int i = 0; i < 20 && !OpenClipboard(NULL); i++)
        Sleep(50);
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    const wchar_t *w = h ? (const wchar_t *)GlobalLock(h) : nullptr;
    std::string text = w ? narrow(w) : std::string();
    if (w)
        GlobalUnlock(h);
    CloseClipboard();
    if (!h)
        return fail("no text on the clipboard");
    // As it is: no line end made CR CR LF on the way out.
    _setmode(_fileno(stdout), _O_BINARY);
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    std::string cmd = argv[1];
    auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };

    if (cmd == "windows") {
        EnumWindows(print_window, 0);
        return 0;
    }
    if (cmd == "wait") {
        DWORD deadline = GetTickCount() + (DWORD)atoi(arg(2).c_str());
        for (;;) {
            HWND w = find_panel();
            if (w && IsWindowVisible(w)) {
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                printf("%lu\n", (unsigned long)pid);
                return 0;
            }
            if ((LONG)(deadline - GetTickCount()) <= 0)
                return fail("no panel window appeared");
            Sleep(100);
        }
    }
    HWND panel = find_panel();
    if (!panel)
        return fail("no panel window");

    if (cmd == "dump")
        return dump(panel);
    if (cmd == "ping") {
        LARGE_INTEGER f, a, b;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&a);
        wchar_t buf[256];
        DWORD_PTR r = 0;
        DWORD timeout = (DWORD)atoi(arg(2).c_str());
        if (!SendMessageTimeoutW(panel, WM_GETTEXT, 256, (LPARAM)buf, SMTO_NORMAL | SMTO_ABORTIFHUNG, timeout, &r))
            return fail("the window did not answer within " + arg(2) + " ms");
        QueryPerformanceCounter(&b);
        printf("%.1f\n", (double)(b.QuadPart - a.QuadPart) * 1000.0 / (double)f.QuadPart);
        return 0;
    }
    if (cmd == "clipboard")
        return clipboard_text();
    if (cmd == "syscolor") {
        COLORREF c = GetSysColor(atoi(arg(2).c_str()));
        printf("%d %d %d\n", GetRValue(c), GetGValue(c), GetBValue(c));
        return 0;
    }
    if (cmd == "save-as")
        return save_as(panel, arg(2), (DWORD)atoi(arg(3).c_str()));
    if (cmd == "rect") {
        RECT r;
        GetWindowRect(panel, &r);
        printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        return 0;
    }
    if (cmd == "close") {
        DWORD pid = 0;
        GetWindowThreadProcessId(panel, &pid);
        HANDLE p = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
        PostMessageW(panel, WM_CLOSE, 0, 0);
        if (!p)
            return fail("cannot open the panel's process");
        if (WaitForSingleObject(p, (DWORD)atoi(arg(2).c_str())) != WAIT_OBJECT_0)
            return fail("the panel did not end within " + arg(2) + " ms");
        DWORD code = 0;
        GetExitCodeProcess(p, &code);
        printf("%lu\n", (unsigned long)code);
        CloseHandle(p);
        return 0;
    }
    if (argc < 3)
        return usage();
    HWND c = cmd == "tab" ? control(panel, IDC_TABS) : control(panel, atoi(argv[2]));
    if (!c)
        return fail("no control " + arg(2));
    if (cmd == "set-text") {
        std::wstring t = widen(arg(3));
        DWORD_PTR ok = 0;
        if (!send(c, WM_SETTEXT, 0, (LPARAM)t.c_str(), &ok) || !ok)
            return fail("control " + arg(2) + " did not take the text");
        return 0;
    }
    if (cmd == "click") {
        if (!IsWindowEnabled(c) || !IsWindowVisible(c))
            return fail("button " + arg(2) + " is not enabled and visible");
        // Posted: a click runs the panel's handler, which must not make the
        // probe wait for it.
        PostMessageW(c, BM_CLICK, 0, 0);
        return 0;
    }
    if (cmd == "select")
        return select_row(c, atoi(arg(3).c_str()));
    if (cmd == "unselect")
        return select_row(c, -1, false);
    if (cmd == "item-rect")
        return item_rect(c, atoi(arg(3).c_str()));
    if (cmd == "focus") {
        // Posted, as a click comes: the control takes the focus itself.
        PostMessageW(c, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(3, 3));
        PostMessageW(c, WM_LBUTTONUP, 0, MAKELPARAM(3, 3));
        return 0;
    }
    if (cmd == "tab")
        return click_tab(c, arg(2));
    return usage();
}
