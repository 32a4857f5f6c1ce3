// The panel's main window (panel.h): the device view at the top, the tabs
// of the Plot, Raw command, Call log and Simulator pages below, the status
// area at the bottom. Each of these is a class of its own (page.h) that
// owns its controls; the window holds them together, runs the workers and
// the polls, and hands each result to the part it is for.
//
// The window thread only shows things and queues work: every library call
// runs on the library worker, every control channel request on the control
// worker (worker.h), and their results come back as messages. So a server
// that is slow or gone makes calls fail with their time-out status while
// the window goes on answering. What those failures say of the server (it
// has ended, or it does not answer) shows in the state line above the
// status bar (server_watch.h), whose button starts a simulator that takes
// over; when the server answers again the bus is scanned anew.
#include "panel.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "control_reply.h"
#include "device_view.h"
#include "ids.h"
#include "log_page.h"
#include "plot_page.h"
#include "plot_view.h"
#include "raw_page.h"
#include "server_watch.h"
#include "sim_page.h"
#include "status_area.h"
#include "wide.h"
#include "win32/channel.h"
#include "win32/control_client.h"
#include "win32/library_bus.h"
#include "win32/process.h"
#include "worker.h"

namespace kobpanel {

namespace {

const UINT_PTR TIMER_TICK = 1;
const int DEFAULT_WIDTH = 1000, DEFAULT_HEIGHT = 720;
// Below this the Simulator page's rows and the NQ7's fields no longer fit.
const int MIN_WIDTH = 960, MIN_HEIGHT = 700;
const int M = 8, G = 6;
// The control channel: how often its state is asked for while it answers,
// and while it does not (a simulator may start later).
const double SIM_POLL_MS = 500, SIM_PROBE_MS = 2000;
const DWORD SIM_STATE_TIMEOUT_MS = 1500, SIM_COMMAND_TIMEOUT_MS = 3000;
const char SERVER_FILE[] = "KOBSrv32.EXE";

// On the library worker, after a job: when one of its calls got no answer,
// what the exchange record says of the server right after.
void read_channel_after(const std::vector<outcome> &calls, library_done *d)
{
    for (const outcome &o : calls)
        if (got_no_answer(o)) {
            d->channel = kob::read_channel_status();
            return;
        }
}

class panel : public panel_host {
public:
    panel(HINSTANCE instance, const options &opt, kob::library &lib)
        : instance_(instance), opt_(opt), bus_(lib), plot_(opt.plot_seconds * 1000.0)
    {
    }
    ~panel() override
    {
        forget_started();
        fonts_.destroy();
    }

    bool create(int show);
    // After create failed: which step, and the system's error code.
    std::string failure() const
    {
        return failed_step_ + " failed (system error " + std::to_string(failed_code_) + ")";
    }
    bool dialog_message(MSG *msg);
    // Ends the workers; false when a library call was still running after
    // the wait (then the library must not be unloaded under it).
    bool shutdown();

    static LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);

    // panel_host
    void queue_scan() override;
    void queue_call(const call &c, call_purpose purpose, int tag) override;
    void queue_control(const std::string &line) override;
    void set_status(status_part part, const std::string &text) override { status_.set(part, text); }
    void log_calls(const std::vector<outcome> &calls, bool poll) override { log_.note_calls(calls, poll); }
    void log_control(const std::string &line, bool ok, const std::string &text) override
    {
        log_.note_control(line, ok, text);
    }
    void device_selected(int32_t address, int32_t family) override;
    void trigger(int poll_kind) override { schedule_.trigger(poll_kind); }
    const options &settings() const override { return opt_; }

private:
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    void on_create();
    void add_tab(const char *name, page *p);
    void layout();
    void show_page(int index);
    std::vector<page *> parts();

    void on_timer();
    void start_poll(int kind);
    void on_result(result *r);
    void on_control(const control_done &d);

    // The server's state (server_watch.h) in the state line.
    void watch_calls(const std::vector<outcome> &calls, const library_done &d);
    void apply(server_watch::change c);
    void start_server();
    void check_started();
    void forget_started();

    HINSTANCE instance_;
    options opt_;
    kob::library_bus bus_;
    // Declared before the workers, so that it outlives the thread that uses it.
    kob::control_connection control_;   // the control worker's
    worker library_worker_, control_worker_;
    poll_schedule schedule_;

    HWND hwnd_ = NULL, tabs_ = NULL;
    fonts fonts_;
    status_area status_;
    device_view devices_;
    plot_page plot_;
    raw_page raw_;
    log_page log_;
    sim_page sim_;
    std::vector<page *> tab_pages_;     // by tab index
    bool scanning_ = false;
    bool sim_answering_ = false, sim_tab_ = false;
    server_watch watch_;
    HANDLE started_ = NULL;     // the simulator started from the state line, until it ends or answers
    std::string failed_step_;
    DWORD failed_code_ = 0;
};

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
    if (!register_page_class(instance_) || !register_plot_class(instance_))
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
        status_.command(LOWORD(wp), HIWORD(wp));
        return 0;
    case WM_NOTIFY: {
        NMHDR *n = (NMHDR *)lp;
        if (n->idFrom == IDC_TABS && n->code == TCN_SELCHANGE)
            show_page((int)SendMessageW(tabs_, TCM_GETCURSEL, 0, 0));
        return 0;
    }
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
    fonts_.make();
    control_maker make(instance_, hwnd_, fonts_);
    // The status area first: the other parts say things there as they start.
    status_.create(make);
    set_status(STATUS_CALL, "Starting\xe2\x80\xa6");
    tabs_ = make.make(WC_TABCONTROLW, "", WS_CLIPSIBLINGS | WS_TABSTOP, IDC_TABS);
    plot_.create(this, make, hwnd_);
    raw_.create(this, make, hwnd_);
    log_.create(this, make, hwnd_);
    sim_.create(this, make, hwnd_);
    add_tab("Plot", &plot_);
    add_tab("Raw command", &raw_);
    add_tab("Call log", &log_);
    devices_.create(this, make);
    show_page(0);

    schedule_.set_interval(JOB_POLL_LIVE, opt_.interval_ms);
    schedule_.set_interval(JOB_POLL_SETTINGS, opt_.settings_ms);
    schedule_.set_interval(JOB_POLL_SIM, SIM_PROBE_MS);
    SetTimer(hwnd_, TIMER_TICK, (UINT)std::min(opt_.interval_ms, 100), NULL);
    layout();
    queue_scan();
}

void panel::add_tab(const char *name, page *p)
{
    std::wstring t = widen(name);
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    item.pszText = &t[0];
    SendMessageW(tabs_, TCM_INSERTITEMW, tab_pages_.size(), (LPARAM)&item);
    tab_pages_.push_back(p);
}

std::vector<page *> panel::parts()
{
    return {&devices_, &plot_, &raw_, &log_, &sim_};
}

void panel::layout()
{
    if (!tabs_)
        return;
    RECT rc;
    GetClientRect(hwnd_, &rc);
    int W = rc.right;
    int bottom = status_.layout(W, rc.bottom);
    int top = device_view::height_for(bottom);
    place(devices_.window(), 0, 0, W, top);
    devices_.layout(W, top);

    RECT tr = {M, top + G + 2, W - M, bottom - M / 2};
    place(tabs_, tr.left, tr.top, tr.right - tr.left, tr.bottom - tr.top);
    SendMessageW(tabs_, TCM_ADJUSTRECT, FALSE, (LPARAM)&tr);
    for (page *p : {(page *)&plot_, (page *)&raw_, (page *)&log_, (page *)&sim_}) {
        SetWindowPos(p->window(), HWND_TOP, tr.left, tr.top, tr.right - tr.left, tr.bottom - tr.top, 0);
        p->layout(tr.right - tr.left, tr.bottom - tr.top);
    }
}

void panel::show_page(int index)
{
    for (size_t i = 0; i < tab_pages_.size(); i++)
        ShowWindow(tab_pages_[i]->window(), (int)i == index ? SW_SHOW : SW_HIDE);
    if (index >= 0 && index < (int)tab_pages_.size())
        tab_pages_[index]->shown();
}

bool panel::dialog_message(MSG *msg)
{
    for (page *p : parts())
        if (p->key(*msg))
            return true;
    if (msg->message == WM_KEYDOWN && msg->wParam == VK_RETURN) {
        HWND focus = GetFocus();
        int id = focus ? GetDlgCtrlID(focus) : 0;
        for (page *p : parts())
            if (int button = p->default_button(id)) {
                p->command(button, BN_CLICKED);
                return true;
            }
    }
    return IsDialogMessageW(hwnd_, msg) != 0;
}

void panel::device_selected(int32_t address, int32_t family)
{
    plot_.select(address, family);
    sim_.set_address(address);
    if (address) {
        schedule_.trigger(JOB_POLL_SETTINGS);
        schedule_.trigger(JOB_POLL_LIVE);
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
            read_channel_after(d->r.calls, d);
            post_result(w, d);
        }) == job_queue<worker::job>::FULL) {
        set_status(STATUS_CALL, "Scan: too many calls are waiting for the server already");
        return;
    }
    scanning_ = true;
    devices_.scan_started();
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
    if (!devices_.address()) {
        schedule_.finished(kind);
        return;
    }
    HWND w = hwnd_;
    kob::library_bus *b = &bus_;
    unsigned generation = devices_.generation();
    int32_t address = devices_.address(), family = devices_.family();
    library_worker_.post(kind, [w, b, kind, generation, address, family]() {
        values_done *d = new values_done;
        d->kind = kind;
        d->generation = generation;
        bool settings = kind == JOB_POLL_SETTINGS;
        d->r = read_device(*b, address, family, settings ? ALL_VALUES : LIVE_VALUES, settings);
        d->t_ms = kob::now_ms();
        read_channel_after(d->r.calls, d);
        post_result(w, d);
    });
}

void panel::queue_call(const call &c, call_purpose purpose, int tag)
{
    HWND w = hwnd_;
    kob::library_bus *b = &bus_;
    if (library_worker_.post(JOB_USER, [w, b, c, purpose, tag]() {
            call_done *d = new call_done;
            d->purpose = purpose;
            d->tag = tag;
            d->o = b->perform(c);
            read_channel_after({d->o}, d);
            post_result(w, d);
        }) == job_queue<worker::job>::FULL) {
        set_status(STATUS_CALL, call_text(c) + ": not sent, too many calls are waiting for the server already");
        return;
    }
    set_status(STATUS_CALL, call_text(c) + " \xe2\x80\xa6");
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
        set_status(STATUS_CALL, "Simulator: " + line + ": not sent, too many commands are waiting");
        return;
    }
    set_status(STATUS_CALL, "Simulator: " + line + " \xe2\x80\xa6");
}

// ---- Results --------------------------------------------------------------

void panel::on_result(result *r)
{
    if (scan_done *d = dynamic_cast<scan_done *>(r)) {
        scanning_ = false;
        devices_.on_scan(d->r);
        watch_calls(d->r.calls, *d);
    } else if (values_done *d = dynamic_cast<values_done *>(r)) {
        schedule_.finished(d->kind);
        if (devices_.on_values(*d))
            plot_.add(*d);
        watch_calls(d->r.calls, *d);
    } else if (call_done *d = dynamic_cast<call_done *>(r)) {
        if (d->purpose == FOR_RAW)
            raw_.on_call(*d);
        else
            devices_.on_call(*d);
        watch_calls({d->o}, *d);
    } else if (control_done *d = dynamic_cast<control_done *>(r)) {
        on_control(*d);
    }
}

void panel::on_control(const control_done &d)
{
    if (d.state)
        schedule_.finished(JOB_POLL_SIM);
    kob::control_reply reply;
    std::string not_a_reply;
    bool answering = d.how == kob::CONTROL_OK && kob::parse_control_reply(d.reply, reply, &not_a_reply);
    if (answering != sim_answering_) {
        sim_answering_ = answering;
        schedule_.set_interval(JOB_POLL_SIM, answering ? SIM_POLL_MS : SIM_PROBE_MS);
    }
    if (answering && !sim_tab_) {
        // The server is the simulator: its page comes.
        sim_tab_ = true;
        add_tab("Simulator", &sim_);
        layout();
    }
    std::string problem = !answering ? (d.how == kob::CONTROL_OK ? not_a_reply : d.error) : reply.error;
    if (problem.empty() && !answering)
        problem = kob::control_status_text(d.how);
    if (d.state && !sim_tab_)
        return;
    sim_.on_control(d, answering, reply, problem);
}

// ---- The timer: polls and the plot ----------------------------------------

void panel::on_timer()
{
    for (int kind : schedule_.start_due(kob::now_ms()))
        start_poll(kind);
    plot_.tick();
    check_started();
}

// ---- The server's state -----------------------------------------------------

void panel::watch_calls(const std::vector<outcome> &calls, const library_done &d)
{
    apply(watch_.note(calls, d.channel, kob::now_ms()));
}

void panel::apply(server_watch::change c)
{
    if (c == server_watch::UNCHANGED)
        return;
    const state_line &l = watch_.line();
    if (l.shown) {
        status_.show_state(l.text, l.button, [this]() { start_server(); });
        devices_.set_bus_stale(true);
        return;
    }
    status_.hide_state();
    devices_.set_bus_stale(false);
    if (c == server_watch::RECOVERED) {
        // A server that took over starts with a bus of its own, not
        // initialised: the scan initialises it when it needs it, lists what
        // is on it, and the selected device is read again.
        forget_started();
        set_status(STATUS_CALL, "The server answers again: scanning the bus");
        queue_scan();
        schedule_.trigger(JOB_POLL_LIVE);
    }
}

// The state line's button: the simulator beside the panel, started as a
// person starts it (its bare name, in its folder; KOBSIM_OPTIONS applies as
// ever). It finds the objects the panel holds and takes them over.
void panel::start_server()
{
    if (watch_.starting())
        return;
    std::string folder = kob::program_folder();
    std::string path = folder + SERVER_FILE;
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        apply(watch_.start_failed(std::string("there is no ") + SERVER_FILE + " beside kobpanel (in " + folder + ")"));
        return;
    }
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWMINNOACTIVE;
    PROCESS_INFORMATION pi = {};
    std::string line = SERVER_FILE;   // CreateProcessA may write into it
    if (!CreateProcessA(path.c_str(), &line[0], NULL, NULL, FALSE, 0, NULL, folder.c_str(), &si, &pi)) {
        apply(watch_.start_failed(path + ": system error " + std::to_string(GetLastError())));
        return;
    }
    CloseHandle(pi.hThread);
    forget_started();
    started_ = pi.hProcess;
    set_status(STATUS_CALL, "Started " + path + " (process " + std::to_string(pi.dwProcessId) + ")");
    apply(watch_.started(pi.dwProcessId, kob::now_ms()));
}

// At each tick while a started simulator is awaited: did it end, has it
// taken too long?
void panel::check_started()
{
    if (started_ && WaitForSingleObject(started_, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(started_, &code);
        forget_started();
        apply(watch_.start_ended(watch_.started_pid(), code));
    }
    if (watch_.starting())
        apply(watch_.tick(kob::now_ms()));
}

void panel::forget_started()
{
    if (started_)
        CloseHandle(started_);
    started_ = NULL;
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
