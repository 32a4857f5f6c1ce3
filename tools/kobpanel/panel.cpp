// The panel's main window (panel.h). The window thread only shows things
// and queues work: every library call runs on the library worker, every
// control channel request on the control worker (worker.h), and their
// results come back as messages. So a server that is slow or gone makes
// calls fail with their time-out status while the window goes on answering.
#include "panel.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ids.h"
#include "model.h"
#include "plot.h"
#include "plot_view.h"
#include "sim_control.h"
#include "control_reply.h"
#include "win32/control_client.h"
#include "win32/library_bus.h"
#include "win32/process.h"
#include "wide.h"
#include "worker.h"

namespace kobpanel {

namespace {

const wchar_t PAGE_CLASS[] = L"KOBPanelPage";
const UINT_PTR TIMER_TICK = 1;
const int DEFAULT_WIDTH = 1000, DEFAULT_HEIGHT = 720;
// Below this the Simulator page's rows and the NQ7's fields no longer fit.
const int MIN_WIDTH = 960, MIN_HEIGHT = 700;
// The control channel: how often its state is asked for while it answers,
// and while it does not (a simulator may start later).
const double SIM_POLL_MS = 500, SIM_PROBE_MS = 2000;
const DWORD SIM_STATE_TIMEOUT_MS = 1500, SIM_COMMAND_TIMEOUT_MS = 3000;

std::string text_of(HWND w)
{
    int n = GetWindowTextLengthW(w);
    std::wstring t(n + 1, L'\0');
    GetWindowTextW(w, &t[0], n + 1);
    t.resize(n);
    return narrow(t);
}

void set_text(HWND w, const std::string &s)
{
    std::wstring t = widen(s);
    int n = GetWindowTextLengthW(w);
    std::wstring old(n + 1, L'\0');
    GetWindowTextW(w, &old[0], n + 1);
    old.resize(n);
    if (old != t)
        SetWindowTextW(w, t.c_str());
}

// Line ends as an edit control shows them.
std::string crlf(const std::string &s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            r += '\r';
        r += s[i];
    }
    return r;
}

void place(HWND w, int x, int y, int width, int height)
{
    if (w)
        MoveWindow(w, x, y, std::max(width, 0), std::max(height, 0), TRUE);
}

// ---- Results coming back from the workers ------------------------------

struct scan_done : result {
    scan_result r;
};

struct values_done : result {
    int kind = 0;
    unsigned generation = 0;
    device_report r;
    double t_ms = 0;
};

enum call_purpose { FOR_SET, FOR_ACTION, FOR_RAW };

struct call_done : result {
    call_purpose purpose = FOR_SET;
    outcome o;
};

struct control_done : result {
    bool state = false;         // the state poll, not a command of the page
    std::string line;
    kob::control_status how = kob::CONTROL_BROKEN;
    std::string reply;
    std::string error;
};

// ---- List views ---------------------------------------------------------

void lv_set_columns(HWND lv, const std::vector<std::pair<std::string, int>> &columns)
{
    HWND header = (HWND)SendMessageW(lv, LVM_GETHEADER, 0, 0);
    int n = header ? (int)SendMessageW(header, HDM_GETITEMCOUNT, 0, 0) : 0;
    for (int i = n - 1; i >= 0; i--)
        SendMessageW(lv, LVM_DELETECOLUMN, i, 0);
    for (size_t i = 0; i < columns.size(); i++) {
        std::wstring t = widen(columns[i].first);
        LVCOLUMNW c = {};
        c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM | LVCF_FMT;
        c.fmt = i == 0 ? LVCFMT_LEFT : LVCFMT_LEFT;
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

// Shows rows, changing only the cells that differ (no flicker at ten
// updates a second). cache holds what is shown.
void lv_show_rows(HWND lv, const std::vector<std::vector<std::string>> &rows,
                  std::vector<std::vector<std::string>> *cache)
{
    int count = (int)SendMessageW(lv, LVM_GETITEMCOUNT, 0, 0);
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
            LVITEMW it = {};
            it.mask = LVIF_TEXT;
            it.iItem = (int)i;
            std::wstring t = widen(rows[i].empty() ? std::string() : rows[i][0]);
            it.pszText = &t[0];
            SendMessageW(lv, LVM_INSERTITEMW, 0, (LPARAM)&it);
            cache->push_back(std::vector<std::string>(1, rows[i].empty() ? std::string() : rows[i][0]));
            count++;
        }
        std::vector<std::string> &shown = (*cache)[i];
        for (size_t k = 0; k < rows[i].size(); k++) {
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
    SendMessageW(lv, LVM_SETITEMSTATE, row, (LPARAM)&it);
    SendMessageW(lv, LVM_ENSUREVISIBLE, row, FALSE);
}

// ---- The window ---------------------------------------------------------

class panel {
public:
    panel(HINSTANCE instance, const options &opt, kob::library &lib)
        : instance_(instance), opt_(opt), bus_(lib), plot_data_(opt.plot_seconds * 1000.0)
    {
    }

    bool create(int show);
    // After create failed: which step, and the system's error code.
    std::string failure() const { return failed_step_ + " failed (system error " + std::to_string(failed_code_) + ")"; }
    bool dialog_message(MSG *msg);
    // Ends the workers; false when a library call was still running after
    // the wait (then the library must not be unloaded under it).
    bool shutdown();

    static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK page_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

private:
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    HWND make(HWND parent, const wchar_t *cls, const std::string &text, DWORD style, int id, DWORD ex = 0);
    HWND make_label(HWND parent, const std::string &text, int id = -1);
    HWND make_edit(HWND parent, int id, DWORD style = 0);
    HWND make_button(HWND parent, const std::string &text, int id, DWORD style = BS_PUSHBUTTON);
    HWND make_list(HWND parent, int id, DWORD style = 0);
    HWND make_page(int id);
    int text_width(const std::string &s);

    void on_create();
    void create_raw_page();
    void create_log_page();
    void create_sim_page();
    void layout();
    void layout_raw(int w, int h);
    void layout_log(int w, int h);
    void layout_sim(int w, int h);
    int layout_setters(int width, bool apply);
    void show_page(int index);

    void on_command(int id, int code, HWND from);
    void on_notify(NMHDR *n);
    void on_timer();
    void on_result(result *r);
    void on_scan(scan_done *d);
    void on_values(values_done *d);
    void on_call(call_done *d);
    void on_control(control_done *d);

    void queue_scan();
    void start_poll(int kind);
    void queue_call(const call &c, call_purpose purpose);
    void queue_control(const std::string &line);
    void on_set(int row, int channel);
    void on_action(int index);
    void on_raw();
    void on_sim_button(int id);

    void select_row(int row);
    void select_none();
    void build_setters();
    void prefill_setters();
    void show_values();
    void set_value_columns();
    void show_device_title();
    void show_devices();
    void fit_device_columns();
    void refresh_plot();
    void note_calls(const std::vector<outcome> &calls, bool poll);
    void note_control(const std::string &line, bool ok, const std::string &text);
    void refresh_log(bool dropped);
    void set_status(int part, const std::string &text);
    int default_button_for(int id);

    HINSTANCE instance_;
    options opt_;
    kob::library_bus bus_;
    // Declared before the workers, so that it outlives the thread that uses it.
    kob::control_connection control_;   // the control worker's
    worker library_worker_, control_worker_;
    poll_schedule schedule_;

    HWND hwnd_ = NULL;
    HFONT font_ = NULL, bold_ = NULL, mono_ = NULL;
    HWND scan_ = NULL, summary_ = NULL, devices_ = NULL, values_title_ = NULL, values_ = NULL, setters_ = NULL;
    HWND tabs_ = NULL, status_ = NULL;
    std::vector<HWND> pages_;       // by tab index
    HWND page_plot_ = NULL, page_raw_ = NULL, page_log_ = NULL, page_sim_ = NULL, plot_ = NULL;
    HWND raw_bytes_label_ = NULL, raw_bytes_ = NULL, raw_size_label_ = NULL, raw_size_ = NULL, raw_long_ = NULL,
         raw_send_ = NULL, raw_reply_label_ = NULL, raw_reply_ = NULL;
    HWND log_list_ = NULL, log_polls_ = NULL, log_clear_ = NULL, log_count_ = NULL;
    struct sim_controls {
        HWND summary, devices, address_label, address, channel_label, channel, channel_hint;
        HWND position_label, position, move, speed_label, speed, speed_set, input_label, input, input_set;
        HWND add_label, family, keys, add, remove, fault_label, fault_kind, fault_rule, fault_add, fault_clear;
        HWND command_label, command, send, reply;
    } sim_ = {};

    // What is shown.
    std::vector<kob::device_info> devices_shown_;
    std::vector<std::vector<std::string>> devices_cache_, values_cache_, sim_cache_;
    int32_t selected_address_ = 0, selected_family_ = 0;
    unsigned generation_ = 0;
    std::vector<value_cell> values_shown_;
    bool prefilled_ = false;
    std::string device_problem_;
    std::vector<HWND> setter_windows_;
    struct setter_cell {
        int row, channel;
        HWND edit, button;
    };
    std::vector<setter_cell> setter_cells_;
    std::vector<HWND> setter_labels_, channel_heads_, action_buttons_;
    plot_data plot_data_;
    call_log log_;
    poll_log_filter log_filter_;
    bool log_all_polls_ = false;
    bool scanning_ = false;
    bool sim_answering_ = false, sim_tab_ = false;
    std::string status_texts_[2];
    std::string failed_step_;
    DWORD failed_code_ = 0;
};

HWND panel::make(HWND parent, const wchar_t *cls, const std::string &text, DWORD style, int id, DWORD ex)
{
    HWND h = CreateWindowExW(ex, cls, widen(text).c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10, 10, parent,
                             (HMENU)(INT_PTR)id, instance_, NULL);
    SendMessageW(h, WM_SETFONT, (WPARAM)font_, FALSE);
    return h;
}

HWND panel::make_label(HWND parent, const std::string &text, int id)
{
    return make(parent, L"STATIC", text, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, id);
}

HWND panel::make_edit(HWND parent, int id, DWORD style)
{
    return make(parent, L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL | style, id, WS_EX_CLIENTEDGE);
}

HWND panel::make_button(HWND parent, const std::string &text, int id, DWORD style)
{
    return make(parent, L"BUTTON", text, WS_TABSTOP | style, id);
}

HWND panel::make_list(HWND parent, int id, DWORD style)
{
    HWND h = make(parent, WC_LISTVIEWW, "",
                  WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | style, id,
                  WS_EX_CLIENTEDGE);
    SendMessageW(h, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER | LVS_EX_GRIDLINES);
    return h;
}

HWND panel::make_page(int id)
{
    HWND h = CreateWindowExW(WS_EX_CONTROLPARENT, PAGE_CLASS, L"", WS_CHILD | WS_CLIPCHILDREN, 0, 0, 10, 10, hwnd_,
                             (HMENU)(INT_PTR)id, instance_, NULL);
    return h;
}

int panel::text_width(const std::string &s)
{
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font_);
    std::wstring w = widen(s);
    SIZE z = {0, 0};
    GetTextExtentPoint32W(dc, w.c_str(), (int)w.size(), &z);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    return z.cx;
}

bool panel::create(int show)
{
    auto fail = [this](const char *step) {
        failed_code_ = GetLastError();
        failed_step_ = step;
        return false;
    };
    WNDCLASSW wc = {};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance_;
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    wc.hIcon = LoadIcon(NULL, IDI_APPLICATION);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = KOBPANEL_WINDOW_CLASS;
    if (!RegisterClassW(&wc))
        return fail("registering the window class");
    WNDCLASSW pc = {};
    pc.lpfnWndProc = page_proc;
    pc.hInstance = instance_;
    pc.hCursor = LoadCursor(NULL, IDC_ARROW);
    pc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    pc.lpszClassName = PAGE_CLASS;
    if (!RegisterClassW(&pc) || !register_plot_class(instance_))
        return fail("registering the page classes");
    if (!library_worker_.start() || !control_worker_.start())
        return fail("starting the worker threads");

    std::wstring title = std::wstring(KOBPANEL_WINDOW_TITLE) + L" \x2014 KOBDrv32.dll";
    int width = opt_.width ? opt_.width : DEFAULT_WIDTH;
    int height = opt_.height ? opt_.height : DEFAULT_HEIGHT;
    hwnd_ = CreateWindowExW(WS_EX_CONTROLPARENT, KOBPANEL_WINDOW_CLASS, title.c_str(),
                            WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, width, height, NULL,
                            NULL, instance_, this);
    if (!hwnd_)
        return fail("creating the window");
    ShowWindow(hwnd_, show);
    UpdateWindow(hwnd_);
    return true;
}

bool panel::shutdown()
{
    // A control request ends within its own time-out; the longest library
    // call waits 1 s for the lock and 25 s for its reply (InitializeKOB),
    // any other ends within 15 s: wait a little for it, not that long.
    bool control_ended = control_worker_.stop(SIM_COMMAND_TIMEOUT_MS + 1000);
    bool library_ended = library_worker_.stop(3000);
    return control_ended && library_ended;
}

LRESULT CALLBACK panel::window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    panel *p = (panel *)GetWindowLongPtrW(w, GWLP_USERDATA);
    if (msg == WM_NCCREATE) {
        p = (panel *)((CREATESTRUCTW *)lp)->lpCreateParams;
        p->hwnd_ = w;
        SetWindowLongPtrW(w, GWLP_USERDATA, (LONG_PTR)p);
    }
    if (!p)
        return DefWindowProcW(w, msg, wp, lp);
    return p->handle(msg, wp, lp);
}

// The pages pass their controls' messages on to the main window.
LRESULT CALLBACK panel::page_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
        return SendMessageW(GetParent(w), msg, wp, lp);
    }
    return DefWindowProcW(w, msg, wp, lp);
}

LRESULT panel::handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        on_create();
        return 0;
    case WM_SIZE:
        layout();
        return 0;
    case WM_GETMINMAXINFO: {
        MINMAXINFO *m = (MINMAXINFO *)lp;
        m->ptMinTrackSize.x = MIN_WIDTH;
        m->ptMinTrackSize.y = MIN_HEIGHT;
        return 0;
    }
    case WM_COMMAND:
        on_command(LOWORD(wp), HIWORD(wp), (HWND)lp);
        return 0;
    case WM_NOTIFY:
        on_notify((NMHDR *)lp);
        return 0;
    case WM_TIMER:
        if (wp == TIMER_TICK)
            on_timer();
        return 0;
    case WM_KOBPANEL_RESULT: {
        std::unique_ptr<result> r((result *)lp);
        on_result(r.get());
        return 0;
    }
    case WM_CLOSE:
        DestroyWindow(hwnd_);
        return 0;
    case WM_DESTROY:
        KillTimer(hwnd_, TIMER_TICK);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

void panel::on_create()
{
    NONCLIENTMETRICSW ncm = {};
    ncm.cbSize = sizeof ncm;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
    font_ = CreateFontIndirectW(&ncm.lfMessageFont);
    LOGFONTW bold = ncm.lfMessageFont;
    bold.lfWeight = FW_BOLD;
    bold_ = CreateFontIndirectW(&bold);
    LOGFONTW mono = {};
    mono.lfHeight = ncm.lfMessageFont.lfHeight;
    mono.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    wcscpy(mono.lfFaceName, L"Courier New");
    mono_ = CreateFontIndirectW(&mono);

    scan_ = make_button(hwnd_, "&Scan", IDC_SCAN);
    summary_ = make_label(hwnd_, "Scanning the bus\xe2\x80\xa6", IDC_SUMMARY);
    devices_ = make_list(hwnd_, IDC_DEVICES);
    std::vector<std::pair<std::string, int>> dc;
    const int widths[] = {56, 50, 50, 56, 54, 62, 90};
    for (size_t i = 0; i < device_columns().size(); i++)
        dc.push_back({device_columns()[i], widths[i]});
    lv_set_columns(devices_, dc);
    values_title_ = make_label(hwnd_, "No device selected", IDC_VALUES_TITLE);
    SendMessageW(values_title_, WM_SETFONT, (WPARAM)bold_, FALSE);
    values_ = make_list(hwnd_, IDC_VALUES);
    setters_ = CreateWindowExW(WS_EX_CONTROLPARENT, PAGE_CLASS, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                               10, 10, hwnd_, (HMENU)(INT_PTR)IDC_SETTERS, instance_, NULL);
    tabs_ = make(hwnd_, WC_TABCONTROLW, "", WS_CLIPSIBLINGS | WS_TABSTOP, IDC_TABS);
    status_ = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0, hwnd_,
                              (HMENU)(INT_PTR)IDC_STATUS, instance_, NULL);
    SendMessageW(status_, WM_SETFONT, (WPARAM)font_, FALSE);

    const char *tab_names[] = {"Plot", "Raw command", "Call log"};
    for (int i = 0; i < 3; i++) {
        std::wstring t = widen(tab_names[i]);
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = &t[0];
        SendMessageW(tabs_, TCM_INSERTITEMW, i, (LPARAM)&item);
    }
    page_plot_ = make_page(IDC_PAGE_PLOT);
    plot_ = CreateWindowExW(WS_EX_CLIENTEDGE, PLOT_CLASS, L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, page_plot_,
                            (HMENU)(INT_PTR)IDC_PLOT, instance_, NULL);
    plot_set_fonts(plot_, font_, bold_);
    create_raw_page();
    create_log_page();
    create_sim_page();
    pages_ = {page_plot_, page_raw_, page_log_};
    show_page(0);

    select_none();
    set_status(0, "Starting\xe2\x80\xa6");
    set_status(1, "Live: no device selected");

    schedule_.set_interval(JOB_POLL_LIVE, opt_.interval_ms);
    schedule_.set_interval(JOB_POLL_SETTINGS, opt_.settings_ms);
    schedule_.set_interval(JOB_POLL_SIM, SIM_PROBE_MS);
    SetTimer(hwnd_, TIMER_TICK, (UINT)std::min(opt_.interval_ms, 100), NULL);
    layout();
    queue_scan();
}

void panel::create_raw_page()
{
    page_raw_ = make_page(IDC_PAGE_RAW);
    raw_bytes_label_ = make_label(page_raw_, "Command bytes (hex):");
    raw_bytes_ = make_edit(page_raw_, IDC_RAW_BYTES);
    SendMessageW(raw_bytes_, WM_SETFONT, (WPARAM)mono_, FALSE);
    SendMessageW(raw_bytes_, EM_SETCUEBANNER, TRUE, (LPARAM)L"e.g. 01 02 a0 ff");
    raw_size_label_ = make_label(page_raw_, "Reply size:");
    raw_size_ = make_edit(page_raw_, IDC_RAW_SIZE);
    set_text(raw_size_, "8");
    raw_long_ = make_button(page_raw_, "McommandLong (one element per byte)", IDC_RAW_LONG, BS_AUTOCHECKBOX);
    raw_send_ = make_button(page_raw_, "Send", IDC_RAW_SEND);
    raw_reply_label_ = make_label(page_raw_, "Reply: the bytes come here (Mcommand, or McommandLong when ticked).");
    raw_reply_ = make(page_raw_, L"EDIT", "", WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, IDC_RAW_REPLY,
                      WS_EX_CLIENTEDGE);
    SendMessageW(raw_reply_, WM_SETFONT, (WPARAM)mono_, FALSE);
}

void panel::create_log_page()
{
    page_log_ = make_page(IDC_PAGE_LOG);
    log_polls_ = make_button(page_log_, "Log every polling call (otherwise only those whose status changes)",
                             IDC_LOG_POLLS, BS_AUTOCHECKBOX);
    log_clear_ = make_button(page_log_, "Clear", IDC_LOG_CLEAR);
    log_count_ = make_label(page_log_, "", IDC_LOG_COUNT);
    log_list_ = make_list(page_log_, IDC_LOG, LVS_OWNERDATA);
    lv_set_columns(log_list_, {{"Time", 92}, {"Call", 250}, {"Status", 120}, {"ms", 50}, {"Result", 400}});
}

void panel::create_sim_page()
{
    page_sim_ = make_page(IDC_PAGE_SIM);
    HWND p = page_sim_;
    sim_cache_.clear();
    sim_.summary = make_label(p, "", IDC_SIM_SUMMARY);
    sim_.devices = make_list(p, IDC_SIM_DEVICES);
    lv_set_columns(sim_.devices, {{"Address", 56}, {"Family", 50}, {"Positions", 124}, {"Speeds/s", 84}, {"Other", 300}});
    sim_.address_label = make_label(p, "Address");
    sim_.address = make_edit(p, IDC_SIM_ADDRESS);
    sim_.channel_label = make_label(p, "Channel");
    sim_.channel = make_edit(p, IDC_SIM_CHANNEL);
    sim_.channel_hint = make_label(p, "LX9: 1 or 2, NQ7: 0..3, Q4: none");
    sim_.position_label = make_label(p, "Position");
    sim_.position = make_edit(p, IDC_SIM_POSITION);
    sim_.move = make_button(p, "Move", IDC_SIM_MOVE);
    sim_.speed_label = make_label(p, "Speed/s");
    sim_.speed = make_edit(p, IDC_SIM_SPEED);
    sim_.speed_set = make_button(p, "Set speed", IDC_SIM_SPEED_SET);
    sim_.input_label = make_label(p, "Input");
    sim_.input = make_edit(p, IDC_SIM_INPUT);
    sim_.input_set = make_button(p, "Set input", IDC_SIM_INPUT_SET);
    SendMessageW(sim_.input, EM_SETCUEBANNER, TRUE, (LPARAM)L"or: output");
    sim_.add_label = make_label(p, "Plug in");
    sim_.family = make(p, WC_COMBOBOXW, "", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, IDC_SIM_FAMILY);
    for (const char *f : {"Q4", "P6", "LX9", "NQ7"})
        SendMessageW(sim_.family, CB_ADDSTRING, 0, (LPARAM)widen(f).c_str());
    SendMessageW(sim_.family, CB_SETCURSEL, 0, 0);
    sim_.keys = make_edit(p, IDC_SIM_KEYS);
    SendMessageW(sim_.keys, EM_SETCUEBANNER, TRUE, (LPARAM)L"key=value ... (as in a bus file)");
    sim_.add = make_button(p, "Add", IDC_SIM_ADD);
    sim_.remove = make_button(p, "Unplug", IDC_SIM_REMOVE);
    sim_.fault_label = make_label(p, "Fault");
    sim_.fault_kind = make(p, WC_COMBOBOXW, "", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, IDC_SIM_FAULT_KIND);
    for (const char *f : {"delay", "no-answer", "fail"})
        SendMessageW(sim_.fault_kind, CB_ADDSTRING, 0, (LPARAM)widen(f).c_str());
    SendMessageW(sim_.fault_kind, CB_SETCURSEL, 0, 0);
    sim_.fault_rule = make_edit(p, IDC_SIM_FAULT_RULE);
    SendMessageW(sim_.fault_rule, EM_SETCUEBANNER, TRUE, (LPARAM)L"e.g. Q4GetPosition:1500");
    sim_.fault_add = make_button(p, "Add rule", IDC_SIM_FAULT_ADD);
    sim_.fault_clear = make_button(p, "Clear rules", IDC_SIM_FAULT_CLEAR);
    sim_.command_label = make_label(p, "Command");
    sim_.command = make_edit(p, IDC_SIM_COMMAND);
    SendMessageW(sim_.command, EM_SETCUEBANNER, TRUE, (LPARAM)L"any control command, e.g. help");
    sim_.send = make_button(p, "Send", IDC_SIM_SEND);
    sim_.reply = make(p, L"EDIT", "", WS_VSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL, IDC_SIM_REPLY,
                      WS_EX_CLIENTEDGE);
    SendMessageW(sim_.reply, WM_SETFONT, (WPARAM)mono_, FALSE);
}

// ---- Layout -------------------------------------------------------------

const int M = 8, G = 6, ROW = 23;

void panel::layout()
{
    if (!status_)
        return;
    RECT rc;
    GetClientRect(hwnd_, &rc);
    SendMessageW(status_, WM_SIZE, 0, 0);
    RECT sr;
    GetWindowRect(status_, &sr);
    int W = rc.right, H = rc.bottom - (sr.bottom - sr.top);
    int parts[2] = {std::max(W - 380, 200), -1};
    SendMessageW(status_, SB_SETPARTS, 2, (LPARAM)parts);

    int y = M;
    place(scan_, M, y, 84, 26);
    place(summary_, M + 84 + 12, y + 6, W - 2 * M - 96, 18);
    y += 26 + G;
    // Room for an NQ7's values and fields, the most any device has, so that
    // the layout stays put from one device to the next.
    int top_h = std::min(std::max((H - y - M) * 42 / 100, 300), 420);
    int lw = std::min(std::max((W - 2 * M - G) * 42 / 100, 412), 560);
    place(devices_, M, y, lw, top_h);
    fit_device_columns();
    RECT lr;
    int n;

    int rx = M + lw + G + 4, rw = W - M - rx;
    place(values_title_, rx, y + 2, rw, 18);
    int sh = layout_setters(rw, false);
    int vy = y + 22;
    int vh = std::max(top_h - 22 - sh - G, 60);
    place(values_, rx, vy, rw, vh);
    place(setters_, rx, vy + vh + G, rw, sh);
    layout_setters(rw, true);
    // Value columns: the name, then the values sharing the rest.
    GetClientRect(values_, &lr);
    n = lv_columns(values_);
    if (n > 1) {
        int first = n > 2 ? 110 : 140;
        SendMessageW(values_, LVM_SETCOLUMNWIDTH, 0, first);
        for (int i = 1; i < n; i++)
            SendMessageW(values_, LVM_SETCOLUMNWIDTH, i, std::max<int>((lr.right - first) / (n - 1), 50));
    }

    int ty = y + top_h + G + 2;
    RECT tr = {M, ty, W - M, H - M / 2};
    place(tabs_, tr.left, tr.top, tr.right - tr.left, tr.bottom - tr.top);
    SendMessageW(tabs_, TCM_ADJUSTRECT, FALSE, (LPARAM)&tr);
    for (HWND page : {page_plot_, page_raw_, page_log_, page_sim_})
        SetWindowPos(page, HWND_TOP, tr.left, tr.top, tr.right - tr.left, tr.bottom - tr.top, 0);
    int pw = tr.right - tr.left, ph = tr.bottom - tr.top;
    place(plot_, 0, 0, pw, ph);
    layout_raw(pw, ph);
    layout_log(pw, ph);
    layout_sim(pw, ph);
}

void panel::layout_raw(int w, int h)
{
    int y = 10, x = 10;
    int lw = text_width("Command bytes (hex):") + 8;
    place(raw_bytes_label_, x, y + 4, lw, 18);
    int right = 10 + text_width("Reply size:") + 8 + 50 + 12 + 250 + 12 + 80;
    place(raw_bytes_, x + lw, y, std::max(w - 10 - x - lw - right, 120), ROW);
    x = x + lw + std::max(w - 10 - x - lw - right, 120) + 12;
    int sw = text_width("Reply size:") + 8;
    place(raw_size_label_, x, y + 4, sw, 18);
    place(raw_size_, x + sw, y, 50, ROW);
    x += sw + 50 + 12;
    place(raw_long_, x, y, 250, ROW);
    x += 250 + 12;
    place(raw_send_, x, y - 1, 80, ROW + 2);
    y += ROW + 10;
    place(raw_reply_label_, 10, y, w - 20, 18);
    y += 20;
    place(raw_reply_, 10, y, w - 20, h - y - 10);
}

void panel::layout_log(int w, int h)
{
    int y = 8;
    int cw = text_width("Log every polling call (otherwise only those whose status changes)") + 30;
    place(log_polls_, 10, y, cw, ROW);
    place(log_clear_, 10 + cw + 10, y - 1, 70, ROW + 2);
    place(log_count_, 10 + cw + 90, y + 4, w - cw - 110, 18);
    y += ROW + 8;
    place(log_list_, 10, y, w - 20, h - y - 8);
    RECT lr;
    GetClientRect(log_list_, &lr);
    int used = 0;
    for (int i = 0; i < 4; i++)
        used += (int)SendMessageW(log_list_, LVM_GETCOLUMNWIDTH, i, 0);
    SendMessageW(log_list_, LVM_SETCOLUMNWIDTH, 4, std::max<int>(lr.right - used, 150));
}

void panel::layout_sim(int w, int h)
{
    place(sim_.summary, 10, 8, w - 20, 18);
    int top = 30;
    int lw = std::max(w * 46 / 100, 340);
    place(sim_.devices, 10, top, lw, h - top - 10);
    RECT lr;
    GetClientRect(sim_.devices, &lr);
    int fixed = 0;
    for (int i = 0; i < 4; i++)
        fixed += (int)SendMessageW(sim_.devices, LVM_GETCOLUMNWIDTH, i, 0);
    SendMessageW(sim_.devices, LVM_SETCOLUMNWIDTH, 4, std::max<int>(lr.right - fixed, 100));

    int x0 = 10 + lw + 14, label = 62;
    int x, y = top;
    auto row = [&](std::initializer_list<std::pair<HWND, int>> cells) {
        x = x0;
        for (const auto &c : cells) {
            int width = c.second < 0 ? w - 10 - x : c.second;
            wchar_t cls[16] = {};
            GetClassNameW(c.first, cls, 16);
            bool is_static = lstrcmpiW(cls, L"Static") == 0;
            place(c.first, x, is_static ? y + 4 : y, width, is_static ? 18 : ROW);
            x += width + 6;
        }
        y += ROW + 7;
    };
    row({{sim_.address_label, label}, {sim_.address, 60}, {sim_.channel_label, 52}, {sim_.channel, 40},
         {sim_.channel_hint, -1}});
    row({{sim_.position_label, label}, {sim_.position, 90}, {sim_.move, 70}, {sim_.speed_label, 52},
         {sim_.speed, 80}, {sim_.speed_set, 80}});
    row({{sim_.input_label, label}, {sim_.input, 90}, {sim_.input_set, 70}});
    row({{sim_.add_label, label}, {sim_.family, 60}, {sim_.keys, std::max(w - 10 - (x0 + label + 6 + 66) - 2 * 76, 100)},
         {sim_.add, 70}, {sim_.remove, 70}});
    // A drop-down list's height includes its list.
    RECT fr;
    GetWindowRect(sim_.family, &fr);
    MapWindowPoints(NULL, page_sim_, (POINT *)&fr, 2);
    MoveWindow(sim_.family, fr.left, fr.top, fr.right - fr.left, 160, TRUE);
    row({{sim_.fault_label, label}, {sim_.fault_kind, 90},
         {sim_.fault_rule, std::max(w - 10 - (x0 + label + 6 + 96) - 86 - 96, 100)}, {sim_.fault_add, 80},
         {sim_.fault_clear, 90}});
    GetWindowRect(sim_.fault_kind, &fr);
    MapWindowPoints(NULL, page_sim_, (POINT *)&fr, 2);
    MoveWindow(sim_.fault_kind, fr.left, fr.top, fr.right - fr.left, 160, TRUE);
    row({{sim_.command_label, label}, {sim_.command, std::max(w - 10 - (x0 + label + 6) - 76, 100)}, {sim_.send, 70}});
    place(sim_.reply, x0, y, w - 10 - x0, std::max(h - y - 10, 40));
}

int panel::layout_setters(int width, bool apply)
{
    const std::vector<setter> &setters = family_setters(selected_family_);
    const int LABEL = 96, BUTTON = 44;
    int y = 0;
    auto put = [&](HWND w, int x, int yy, int cx, int cy) {
        if (apply)
            place(w, x, yy, cx, cy);
    };
    bool any_channel = false;
    for (const setter_cell &c : setter_cells_) {
        const setter &s = setters[c.row];
        if (s.per_channel) {
            any_channel = true;
            continue;
        }
        put(setter_labels_[c.row], 0, y + 4, LABEL - 6, 18);
        put(c.edit, LABEL, y, 110, ROW);
        put(c.button, LABEL + 114, y, BUTTON, ROW);
        y += ROW + 4;
    }
    if (any_channel) {
        int cell = std::max((width - LABEL) / 4, 90);
        int edit = cell - BUTTON - 4 - 8;
        for (int ch = 0; ch < (int)channel_heads_.size(); ch++)
            put(channel_heads_[ch], LABEL + ch * cell, y, edit, 16);
        y += 17;
        int last_row = -1;
        for (const setter_cell &c : setter_cells_) {
            if (!setters[c.row].per_channel)
                continue;
            if (last_row >= 0 && c.row != last_row)
                y += ROW + 4;
            last_row = c.row;
            put(setter_labels_[c.row], 0, y + 4, LABEL - 6, 18);
            put(c.edit, LABEL + c.channel * cell, y, edit, ROW);
            put(c.button, LABEL + c.channel * cell + edit + 4, y, BUTTON, ROW);
        }
        y += ROW + 4;
    }
    if (!action_buttons_.empty()) {
        y += 2;
        int x = 0;
        const std::vector<action> &actions = family_actions(selected_family_);
        for (size_t i = 0; i < action_buttons_.size(); i++) {
            int bw = text_width(actions[i].label) + 22;
            if (x > 0 && x + bw > width) {
                x = 0;
                y += ROW + 4;
            }
            put(action_buttons_[i], x, y, bw, ROW + 1);
            x += bw + 6;
        }
        y += ROW + 4;
    }
    return y;
}

void panel::show_page(int index)
{
    for (size_t i = 0; i < pages_.size(); i++)
        ShowWindow(pages_[i], (int)i == index ? SW_SHOW : SW_HIDE);
    if (index >= 0 && index < (int)pages_.size() && pages_[index] == page_plot_)
        refresh_plot();
}

// ---- Commands from the controls ------------------------------------------

int panel::default_button_for(int id)
{
    if (id >= IDC_SET_EDIT && id < IDC_SET_EDIT + 100)
        return IDC_SET_BUTTON + (id - IDC_SET_EDIT);
    switch (id) {
    case IDC_RAW_BYTES:
    case IDC_RAW_SIZE: return IDC_RAW_SEND;
    case IDC_SIM_POSITION: return IDC_SIM_MOVE;
    case IDC_SIM_SPEED: return IDC_SIM_SPEED_SET;
    case IDC_SIM_INPUT: return IDC_SIM_INPUT_SET;
    case IDC_SIM_KEYS: return IDC_SIM_ADD;
    case IDC_SIM_FAULT_RULE: return IDC_SIM_FAULT_ADD;
    case IDC_SIM_COMMAND: return IDC_SIM_SEND;
    }
    return 0;
}

bool panel::dialog_message(MSG *msg)
{
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        HWND focus = GetFocus();
        int button = focus ? default_button_for(GetDlgCtrlID(focus)) : 0;
        if (button) {
            on_command(button, BN_CLICKED, NULL);
            return true;
        }
    }
    return IsDialogMessageW(hwnd_, msg) != 0;
}

void panel::on_command(int id, int code, HWND)
{
    if (code != BN_CLICKED)
        return;
    if (id == IDC_SCAN) {
        queue_scan();
    } else if (id >= IDC_SET_BUTTON && id < IDC_SET_BUTTON + 100) {
        on_set((id - IDC_SET_BUTTON) / 4, (id - IDC_SET_BUTTON) % 4);
    } else if (id >= IDC_ACTION && id < IDC_ACTION + 50) {
        on_action(id - IDC_ACTION);
    } else if (id == IDC_RAW_SEND) {
        on_raw();
    } else if (id == IDC_LOG_POLLS) {
        log_all_polls_ = SendMessageW(log_polls_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    } else if (id == IDC_LOG_CLEAR) {
        log_.clear();
        refresh_log(true);
    } else if (id >= IDC_SIM_MOVE && id <= IDC_SIM_SEND) {
        on_sim_button(id);
    }
}

void panel::on_notify(NMHDR *n)
{
    if (n->idFrom == IDC_DEVICES && n->code == LVN_ITEMCHANGED) {
        NMLISTVIEW *v = (NMLISTVIEW *)n;
        if ((v->uNewState & LVIS_SELECTED) && !(v->uOldState & LVIS_SELECTED))
            select_row(v->iItem);
    } else if (n->idFrom == IDC_SIM_DEVICES && n->code == LVN_ITEMCHANGED) {
        NMLISTVIEW *v = (NMLISTVIEW *)n;
        if ((v->uNewState & LVIS_SELECTED) && !(v->uOldState & LVIS_SELECTED) && v->iItem >= 0 &&
            v->iItem < (int)sim_cache_.size() && !sim_cache_[v->iItem].empty())
            set_text(sim_.address, sim_cache_[v->iItem][0]);
    } else if (n->idFrom == IDC_LOG && n->code == LVN_GETDISPINFOW) {
        NMLVDISPINFOW *d = (NMLVDISPINFOW *)n;
        if (!(d->item.mask & LVIF_TEXT) || d->item.iItem < 0 || (size_t)d->item.iItem >= log_.size())
            return;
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
        lstrcpynW(d->item.pszText, w.c_str(), d->item.cchTextMax);
    } else if (n->idFrom == IDC_TABS && n->code == TCN_SELCHANGE) {
        show_page((int)SendMessageW(tabs_, TCM_GETCURSEL, 0, 0));
    }
}

// ---- Queueing work --------------------------------------------------------

void panel::queue_scan()
{
    if (scanning_)
        return;
    HWND w = hwnd_;
    kob::library_bus *b = &bus_;
    if (library_worker_.post(JOB_USER, [w, b]() {
            scan_done *d = new scan_done;
            d->r = scan_bus(*b);
            post_result(w, d);
        }) == job_queue<worker::job>::FULL) {
        set_status(0, "Scan: too many calls are waiting for the server already");
        return;
    }
    scanning_ = true;
    EnableWindow(scan_, FALSE);
    set_text(summary_, "Scanning the bus\xe2\x80\xa6");
}

void panel::start_poll(int kind)
{
    if (kind == JOB_POLL_SIM) {
        HWND w = hwnd_;
        kob::control_connection *c = &control_;
        control_worker_.post(JOB_POLL_SIM, [w, c]() {
            control_done *d = new control_done;
            d->state = true;
            d->line = "state";
            d->how = c->request("state", d->reply, SIM_STATE_TIMEOUT_MS);
            d->error = c->error();
            post_result(w, d);
        });
        return;
    }
    if (!selected_address_) {
        schedule_.finished(kind);
        return;
    }
    HWND w = hwnd_;
    kob::library_bus *b = &bus_;
    unsigned generation = generation_;
    int32_t address = selected_address_, family = selected_family_;
    library_worker_.post(kind, [w, b, kind, generation, address, family]() {
        values_done *d = new values_done;
        d->kind = kind;
        d->generation = generation;
        bool settings = kind == JOB_POLL_SETTINGS;
        d->r = read_device(*b, address, family, settings ? ALL_VALUES : LIVE_VALUES, settings);
        d->t_ms = kob::now_ms();
        post_result(w, d);
    });
}

void panel::queue_call(const call &c, call_purpose purpose)
{
    HWND w = hwnd_;
    kob::library_bus *b = &bus_;
    if (library_worker_.post(JOB_USER, [w, b, c, purpose]() {
            call_done *d = new call_done;
            d->purpose = purpose;
            d->o = b->perform(c);
            post_result(w, d);
        }) == job_queue<worker::job>::FULL) {
        set_status(0, call_text(c) + ": not sent, too many calls are waiting for the server already");
        return;
    }
    set_status(0, call_text(c) + " \xe2\x80\xa6");
}

void panel::queue_control(const std::string &line)
{
    HWND w = hwnd_;
    kob::control_connection *c = &control_;
    if (control_worker_.post(JOB_USER, [w, c, line]() {
            control_done *d = new control_done;
            d->line = line;
            d->how = c->request(line, d->reply, SIM_COMMAND_TIMEOUT_MS);
            d->error = c->error();
            post_result(w, d);
        }) == job_queue<worker::job>::FULL) {
        set_status(0, "Simulator: " + line + ": not sent, too many commands are waiting");
        return;
    }
    set_status(0, "Simulator: " + line + " \xe2\x80\xa6");
}

void panel::on_set(int row, int channel)
{
    const std::vector<setter> &setters = family_setters(selected_family_);
    if (row < 0 || row >= (int)setters.size() || !selected_address_)
        return;
    HWND edit = NULL;
    for (const setter_cell &c : setter_cells_)
        if (c.row == row && c.channel == channel)
            edit = c.edit;
    if (!edit)
        return;
    call c;
    std::string error;
    if (!make_set_call(setters[row], selected_address_, channel, text_of(edit), &c, &error)) {
        set_status(0, error);
        MessageBeep(MB_ICONWARNING);
        SetFocus(edit);
        return;
    }
    queue_call(c, FOR_SET);
}

void panel::on_action(int index)
{
    const std::vector<action> &actions = family_actions(selected_family_);
    if (index < 0 || index >= (int)actions.size() || !selected_address_)
        return;
    queue_call(make_action_call(actions[index], selected_address_), FOR_ACTION);
}

void panel::on_raw()
{
    call c;
    std::string error;
    bool long_elements = SendMessageW(raw_long_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    if (!make_raw_call(long_elements, text_of(raw_bytes_), text_of(raw_size_), &c, &error)) {
        set_status(0, error);
        set_text(raw_reply_, error);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    set_text(raw_reply_, call_text(c) + " \xe2\x80\xa6");
    queue_call(c, FOR_RAW);
}

void panel::on_sim_button(int id)
{
    std::string line, error;
    bool ok = false;
    auto combo_text = [](HWND combo) {
        int i = (int)SendMessageW(combo, CB_GETCURSEL, 0, 0);
        wchar_t buf[32] = {};
        if (i >= 0)
            SendMessageW(combo, CB_GETLBTEXT, i, (LPARAM)buf);
        return narrow(buf);
    };
    switch (id) {
    case IDC_SIM_MOVE:
        ok = make_move_command(text_of(sim_.address), text_of(sim_.channel), text_of(sim_.position), &line, &error);
        break;
    case IDC_SIM_SPEED_SET:
        ok = make_speed_command(text_of(sim_.address), text_of(sim_.channel), text_of(sim_.speed), &line, &error);
        break;
    case IDC_SIM_INPUT_SET:
        ok = make_input_command(text_of(sim_.address), text_of(sim_.input), &line, &error);
        break;
    case IDC_SIM_ADD:
        ok = make_add_command(combo_text(sim_.family), text_of(sim_.address), text_of(sim_.keys), &line, &error);
        break;
    case IDC_SIM_REMOVE:
        ok = make_remove_command(text_of(sim_.address), &line, &error);
        break;
    case IDC_SIM_FAULT_ADD:
        ok = make_fault_command(combo_text(sim_.fault_kind), text_of(sim_.fault_rule), &line, &error);
        break;
    case IDC_SIM_FAULT_CLEAR:
        ok = true;
        line = "fault clear";
        break;
    case IDC_SIM_SEND:
        ok = check_command_line(text_of(sim_.command), &line, &error);
        break;
    default:
        return;
    }
    if (!ok) {
        set_status(0, "Simulator: " + error);
        set_text(sim_.reply, error);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    queue_control(line);
}

// ---- Results --------------------------------------------------------------

void panel::on_result(result *r)
{
    if (scan_done *d = dynamic_cast<scan_done *>(r))
        on_scan(d);
    else if (values_done *d = dynamic_cast<values_done *>(r))
        on_values(d);
    else if (call_done *d = dynamic_cast<call_done *>(r))
        on_call(d);
    else if (control_done *d = dynamic_cast<control_done *>(r))
        on_control(d);
}

void panel::on_scan(scan_done *d)
{
    scanning_ = false;
    EnableWindow(scan_, TRUE);
    const scan_result &r = d->r;
    note_calls(r.calls, false);
    const std::string summary = scan_summary(r);
    set_text(summary_, summary);
    const outcome *bad = nullptr;
    for (const outcome &o : r.calls)
        if (failed(o) && !(o.c.row->code == 16 && o.status == kob::RESULT_NO_DEVICE))
            bad = &o;
    set_status(0, bad ? status_line(*bad) : "Scan: " + summary);

    // A scan that got no device count keeps the list it had: the bus did
    // not say what is on it.
    bool counted = false;
    for (const outcome &o : r.calls)
        counted = counted || (o.c.row->code == 6 && !exchange_failed(o.status));
    if (!counted)
        return;
    devices_shown_ = devices_read(r);
    show_devices();
    int keep = -1;
    for (size_t i = 0; i < devices_shown_.size(); i++)
        if (devices_shown_[i].address == selected_address_)
            keep = (int)i;
    if (keep < 0 && !devices_shown_.empty())
        keep = 0;
    if (keep < 0) {
        select_none();
        return;
    }
    if (devices_shown_[keep].address == selected_address_ && devices_shown_[keep].family == selected_family_) {
        device_problem_.clear();
        show_device_title();
        schedule_.trigger(JOB_POLL_SETTINGS);
    }
    lv_select(devices_, keep);
}

void panel::show_devices()
{
    std::vector<std::vector<std::string>> rows;
    for (const kob::device_info &d : devices_shown_)
        rows.push_back(device_cells(d));
    lv_show_rows(devices_, rows, &devices_cache_);
    fit_device_columns();
}

// Each column as wide as its header or its widest cell; the last takes
// what is left of the list's width.
void panel::fit_device_columns()
{
    int n = lv_columns(devices_);
    int used = 0;
    for (int i = 0; i + 1 < n; i++) {
        int width = text_width(device_columns()[i]);
        for (const std::vector<std::string> &row : devices_cache_)
            if (i < (int)row.size())
                width = std::max(width, text_width(row[i]));
        width += 14;
        SendMessageW(devices_, LVM_SETCOLUMNWIDTH, i, width);
        used += width;
    }
    RECT lr;
    GetClientRect(devices_, &lr);
    if (n > 0)
        SendMessageW(devices_, LVM_SETCOLUMNWIDTH, n - 1, std::max<int>(lr.right - used, 60));
}

void panel::select_none()
{
    selected_address_ = 0;
    selected_family_ = 0;
    generation_++;
    values_shown_.clear();
    plot_data_.clear();
    device_problem_.clear();
    set_value_columns();
    build_setters();
    show_device_title();
    refresh_plot();
    set_status(1, "Live: no device selected");
    layout();
}

void panel::select_row(int row)
{
    if (row < 0 || row >= (int)devices_shown_.size())
        return;
    const kob::device_info &d = devices_shown_[row];
    if (d.address == selected_address_ && d.family == selected_family_)
        return;
    selected_address_ = d.address;
    selected_family_ = d.family;
    generation_++;
    values_shown_.clear();
    prefilled_ = false;
    device_problem_.clear();
    plot_data_.clear();
    set_value_columns();
    build_setters();
    show_device_title();
    set_text(sim_.address, std::to_string(selected_address_));
    set_status(1, "Live: reading " + std::string(kob::family_name(selected_family_) ? kob::family_name(selected_family_) : "?") +
                      " at " + std::to_string(selected_address_) + "\xe2\x80\xa6");
    refresh_plot();
    layout();
    schedule_.trigger(JOB_POLL_SETTINGS);
    schedule_.trigger(JOB_POLL_LIVE);
}

void panel::show_device_title()
{
    if (!selected_address_) {
        set_text(values_title_, devices_shown_.empty() ? "No device selected" : "Select a device");
        return;
    }
    const kob::device_info *d = nullptr;
    for (const kob::device_info &x : devices_shown_)
        if (x.address == selected_address_)
            d = &x;
    const char *family = kob::family_name(selected_family_);
    std::string t = std::string(family ? family : "Device") + " at address " + std::to_string(selected_address_);
    if (!device_problem_.empty())
        t += ": " + device_problem_;
    else if (d) {
        t += " \xe2\x80\x94 model " + std::to_string(d->model) + ", serial " + std::to_string(d->serial) +
             ", version " + kob::version_text(d->version);
        if (d->status_bits)
            t += ", " + kob::status_text(d->status_bits);
    }
    set_text(values_title_, t);
}

void panel::build_setters()
{
    for (HWND w : setter_windows_)
        DestroyWindow(w);
    setter_windows_.clear();
    setter_cells_.clear();
    setter_labels_.clear();
    channel_heads_.clear();
    action_buttons_.clear();
    const std::vector<setter> &setters = family_setters(selected_family_);
    bool any_channel = false;
    for (size_t r = 0; r < setters.size(); r++) {
        HWND label = make_label(setters_, setters[r].label, IDC_SET_LABEL + (int)r);
        setter_labels_.push_back(label);
        setter_windows_.push_back(label);
        int channels = setters[r].per_channel ? KOB_NQ7_CHANNELS : 1;
        any_channel = any_channel || setters[r].per_channel;
        for (int ch = 0; ch < channels; ch++) {
            setter_cell c;
            c.row = (int)r;
            c.channel = ch;
            c.edit = make_edit(setters_, IDC_SET_EDIT + (int)r * 4 + ch);
            c.button = make_button(setters_, "Set", IDC_SET_BUTTON + (int)r * 4 + ch);
            setter_windows_.push_back(c.edit);
            setter_windows_.push_back(c.button);
            setter_cells_.push_back(c);
        }
    }
    if (any_channel)
        for (int ch = 0; ch < KOB_NQ7_CHANNELS; ch++) {
            HWND h = make(setters_, L"STATIC", "ch " + std::to_string(ch), SS_CENTER, IDC_SET_CHANNEL + ch);
            channel_heads_.push_back(h);
            setter_windows_.push_back(h);
        }
    const std::vector<action> &actions = family_actions(selected_family_);
    for (size_t i = 0; i < actions.size(); i++) {
        HWND b = make_button(setters_, actions[i].label, IDC_ACTION + (int)i);
        action_buttons_.push_back(b);
        setter_windows_.push_back(b);
    }
    // What the last device's fields covered is background now.
    InvalidateRect(setters_, NULL, TRUE);
}

void panel::prefill_setters()
{
    const std::vector<setter> &setters = family_setters(selected_family_);
    for (const setter_cell &c : setter_cells_) {
        const setter &s = setters[c.row];
        if (!*s.reading || GetWindowTextLengthW(c.edit) > 0 || GetFocus() == c.edit)
            continue;
        // Settings only: a position moves on, the value it had a moment
        // ago would be no help in its field.
        const value_cell *v = find_value(values_shown_, s.reading, s.per_channel ? c.channel : -1);
        if (v && !v->live)
            set_text(c.edit, std::to_string(v->value));
    }
}

void panel::on_values(values_done *d)
{
    schedule_.finished(d->kind);
    const device_report &r = d->r;
    note_calls(r.calls, true);
    if (d->generation != generation_ || r.address != selected_address_)
        return;
    if (r.with_info) {
        if (r.info_status == KOB_OK) {
            device_problem_.clear();
            for (size_t i = 0; i < devices_shown_.size(); i++)
                if (devices_shown_[i].address == r.address)
                    devices_shown_[i] = r.info;
            show_devices();
            if (r.info.family != selected_family_) {
                // Another device answers at this address now.
                selected_family_ = r.info.family;
                values_shown_.clear();
                plot_data_.clear();
                prefilled_ = false;
                set_value_columns();
                build_setters();
                layout();
            }
        } else {
            device_problem_ = r.calls.empty() ? std::string() : status_line(r.calls.front());
        }
        show_device_title();
    }
    merge_values(values_shown_, r.values);
    show_values();

    plot_sample samples = plot_samples(r);
    if (samples.empty() && r.stopped)
        plot_data_.add_gap(d->t_ms);
    else
        plot_data_.add(d->t_ms, samples);
    plot_data_.prune(kob::now_ms());

    const outcome *bad = nullptr;
    for (const outcome &o : r.calls)
        if (failed(o) && !bad)
            bad = &o;
    std::string family = kob::family_name(selected_family_) ? kob::family_name(selected_family_) : "device";
    if (bad)
        set_status(1, "Live: " + status_line(*bad));
    else
        set_status(1, "Live: " + family + " at " + std::to_string(selected_address_) + ", every " +
                          std::to_string(opt_.interval_ms) + " ms");
    if (d->kind == JOB_POLL_SETTINGS && !prefilled_ && !r.stopped && r.info_status == KOB_OK) {
        prefill_setters();
        prefilled_ = true;
    }
}

void panel::set_value_columns()
{
    SendMessageW(values_, LVM_DELETEALLITEMS, 0, 0);
    values_cache_.clear();
    std::vector<std::pair<std::string, int>> cols;
    for (const std::string &c : make_value_table(selected_family_, {}).columns)
        cols.push_back({c, 100});
    lv_set_columns(values_, cols);
}

void panel::show_values()
{
    value_table t = make_value_table(selected_family_, values_shown_);
    lv_show_rows(values_, t.rows, &values_cache_);
}

void panel::on_call(call_done *d)
{
    note_calls({d->o}, false);
    set_status(0, status_line(d->o));
    if (d->purpose == FOR_RAW) {
        std::string text = status_line(d->o);
        if (!failed(d->o))
            text += "\r\n\r\n" + hex_dump(d->o.reply);
        set_text(raw_reply_, text);
    } else {
        schedule_.trigger(JOB_POLL_SETTINGS);
    }
}

void panel::on_control(control_done *d)
{
    if (d->state)
        schedule_.finished(JOB_POLL_SIM);
    kob::control_reply reply;
    std::string not_a_reply;
    bool answering = d->how == kob::CONTROL_OK && kob::parse_control_reply(d->reply, reply, &not_a_reply);
    if (answering != sim_answering_) {
        sim_answering_ = answering;
        schedule_.set_interval(JOB_POLL_SIM, answering ? SIM_POLL_MS : SIM_PROBE_MS);
    }
    if (answering && !sim_tab_) {
        // The server is the simulator: its page comes.
        sim_tab_ = true;
        std::wstring t = L"Simulator";
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = &t[0];
        SendMessageW(tabs_, TCM_INSERTITEMW, 3, (LPARAM)&item);
        pages_.push_back(page_sim_);
        layout();
    }
    std::string problem = !answering ? (d->how == kob::CONTROL_OK ? not_a_reply : d->error) : reply.error;
    if (problem.empty() && !answering)
        problem = kob::control_status_text(d->how);
    if (d->state) {
        if (!sim_tab_)
            return;
        if (!answering) {
            set_text(sim_.summary, "The simulator's control channel does not answer: " + problem);
            return;
        }
        if (!reply.ok) {
            set_text(sim_.summary, "state: " + reply.error);
            return;
        }
        sim_state s = parse_state(reply.result);
        set_text(sim_.summary, "Simulator: " + state_summary(s));
        std::vector<std::vector<std::string>> rows;
        for (const sim_device &x : s.devices)
            rows.push_back({std::to_string(x.address), x.family, x.positions, x.speeds, x.details});
        lv_show_rows(sim_.devices, rows, &sim_cache_);
        return;
    }
    std::string text;
    if (answering && reply.ok) {
        text = kob::control_result_text(reply.result);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        note_control(d->line, true, text);
        set_status(0, "Simulator: " + d->line + ": ok" + (text.empty() || text.find('\n') != std::string::npos ? "" : ", " + text));
        set_text(sim_.reply, crlf("> " + d->line + "\nok\n" + text));
    } else {
        note_control(d->line, false, problem);
        set_status(0, "Simulator: " + d->line + ": " + problem);
        set_text(sim_.reply, crlf("> " + d->line + "\n" + problem));
    }
    schedule_.trigger(JOB_POLL_SIM);
    schedule_.trigger(JOB_POLL_SETTINGS);
}

// ---- The timer: polls and the plot ----------------------------------------

void panel::on_timer()
{
    for (int kind : schedule_.start_due(kob::now_ms()))
        start_poll(kind);
    if (IsWindowVisible(page_plot_))
        refresh_plot();
}

void panel::refresh_plot()
{
    plot_data_.prune(kob::now_ms());
    std::wstring title, note;
    const char *family = kob::family_name(selected_family_);
    if (!selected_address_) {
        title = L"Positions";
        note = L"Select a device to plot its positions";
    } else {
        title = widen(std::string("Positions of ") + (family ? family : "the device") + " at address " +
                      std::to_string(selected_address_) + ", last " + std::to_string(opt_.plot_seconds) + " s");
        note = kob::family_positions(selected_family_) == 0 ? widen(std::string("A ") + (family ? family : "device") +
                                                                    " has no positions")
                                                            : L"Waiting for the first reading\x2026";
    }
    plot_show(plot_, &plot_data_, title, note);
}

// ---- Log and status ---------------------------------------------------------

void panel::note_calls(const std::vector<outcome> &calls, bool poll)
{
    if (calls.empty())
        return;
    uint64_t before = log_.total();
    size_t size_before = log_.size();
    for (const outcome &o : calls)
        if (!poll || log_filter_.keep(o, log_all_polls_))
            log_.add(o, poll);
    if (log_.total() != before)
        refresh_log(log_.size() < size_before + (size_t)(log_.total() - before));
}

void panel::note_control(const std::string &line, bool ok, const std::string &text)
{
    // A control command shows in the log as its line.
    log_.add_entry(kob::local_clock_text(), "control: " + line, ok ? "ok" : "error", text);
    refresh_log(true);
}

void panel::refresh_log(bool dropped)
{
    int before = (int)SendMessageW(log_list_, LVM_GETITEMCOUNT, 0, 0);
    int top = (int)SendMessageW(log_list_, LVM_GETTOPINDEX, 0, 0);
    int per_page = (int)SendMessageW(log_list_, LVM_GETCOUNTPERPAGE, 0, 0);
    bool at_end = before == 0 || top + per_page >= before - 1;
    SendMessageW(log_list_, LVM_SETITEMCOUNT, log_.size(), dropped ? 0 : LVSICF_NOINVALIDATEALL | LVSICF_NOSCROLL);
    if (dropped)
        InvalidateRect(log_list_, NULL, FALSE);
    if (at_end && log_.size() > 0)
        SendMessageW(log_list_, LVM_ENSUREVISIBLE, log_.size() - 1, FALSE);
    set_text(log_count_, std::to_string(log_.size()) + " entries shown, " + std::to_string(log_.total()) +
                             " logged since start");
}

void panel::set_status(int part, const std::string &text)
{
    std::string t = one_line(text);
    if (status_texts_[part] == t)
        return;
    status_texts_[part] = t;
    SendMessageW(status_, SB_SETTEXTW, part, (LPARAM)widen(t).c_str());
}

} // namespace

int run_panel(HINSTANCE instance, const options &opt, kob::library &lib, int show)
{
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES | ICC_BAR_CLASSES |
                                                ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    std::unique_ptr<panel> p(new panel(instance, opt, lib));
    if (!p->create(show)) {
        // No box: without a window there may be none either.
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        std::string line = "kobpanel: cannot make the window: " + p->failure() + "\n";
        DWORD n = 0;
        if (err && err != INVALID_HANDLE_VALUE)
            WriteFile(err, line.data(), (DWORD)line.size(), &n, NULL);
        return EXIT_NO_WINDOW;
    }
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        if (p->dialog_message(&msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (!p->shutdown()) {
        // A call is still running on a worker: leave without freeing what
        // it uses or unloading the library under it.
        ExitProcess(EXIT_OK);
    }
    p.reset();
    kob::unload_library(&lib);
    return EXIT_OK;
}

} // namespace kobpanel
