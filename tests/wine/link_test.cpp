// Loading and unloading the library in a real process: finding or starting
// the server, the register and unregister requests, the two boxes, and what
// a failed load leaves behind.
#include "harness.h"
#include "messages.h"
#include "kob/block.h"
#include "KOBDrv32.h"

#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>

namespace {

const std::string &START_FAILED_TITLE = kob::BOX_START_FAILED_TITLE;
const std::string &START_FAILED_TEXT = kob::BOX_START_FAILED_TEXT;
const std::string &NO_ANSWER_TITLE = kob::BOX_NO_ANSWER_TITLE;
const std::string &NO_ANSWER_TEXT = kob::BOX_NO_ANSWER_TEXT;

int32_t client_id(HMODULE m)
{
    return (int32_t)(uintptr_t)m;
}

// Waits on the started signal without blocking: 0 when it was still set
// (and consumes that setting), 258 when it was not, -1 when it is gone.
DWORD started_signal_state()
{
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, KOB_NAME_STARTED);
    if (!h)
        return (DWORD)-1;
    DWORD got = WaitForSingleObject(h, 0);
    CloseHandle(h);
    return got;
}

using harness::CLIENT_LOAD_FAILED;
using harness::kobclient_command;

class link_test : public ::testing::Test {
protected:
    kob::library lib;
    kob::load_result loaded = kob::LOAD_NOT_FOUND;
    std::vector<std::string> dirs;
    char saved_cwd[MAX_PATH] = "";
    std::string saved_path;

    void SetUp() override
    {
        GetCurrentDirectoryA(sizeof saved_cwd, saved_cwd);
        char path[32768];
        DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
        saved_path.assign(path, n < sizeof path ? n : 0);
    }

    // Unloads while the server still runs, so the unregister request is
    // answered; then nothing of the bus may be left in the prefix.
    void TearDown() override
    {
        harness::box_watch_stop();
        kob::unload_library(&lib);
        rec::stop_server();
        rec::clear_library_start();
        SetCurrentDirectoryA(saved_cwd);
        SetEnvironmentVariableA("PATH", saved_path.c_str());
        for (const std::string &d : dirs)
            harness::remove_tree(d);
        EXPECT_EQ(rec::objects_left(), std::vector<std::string>());
    }

    // A temp folder holding a copy of the library and/or the recording
    // server under the real server's name.
    std::string folder(const char *tag, bool with_dll, bool with_server)
    {
        std::string d = harness::make_temp_dir(tag);
        EXPECT_FALSE(d.empty());
        dirs.push_back(d);
        if (with_dll) {
            EXPECT_TRUE(harness::copy_file(harness::dll_path(), d + kob::library_file_name()));
        }
        if (with_server) {
            EXPECT_TRUE(harness::copy_file(kob::program_folder() + "recsrv.exe", d + KOB_SERVER_PROGRAM));
        }
        return d;
    }

    void load(const std::string &path = harness::dll_path())
    {
        std::string error;
        loaded = kob::load_library(path, &lib, &error);
    }

    void unload() { kob::unload_library(&lib); }

    // Loads with the box watcher running; returns the boxes seen.
    std::vector<harness::box_seen> load_watched(const std::string &path)
    {
        harness::box_watch_start({START_FAILED_TITLE, NO_ANSWER_TITLE});
        load(path);   // a box blocks the load until the watcher dismisses it
        return harness::box_watch_stop();
    }
};

void expect_register(const rec::request &r, HMODULE lib)
{
    EXPECT_EQ(r.code(), KOB_CMD_REGISTER);
    EXPECT_EQ(r.word(KOB_OFF_WORD4), client_id(lib));
    std::string caption = harness::program_name();
    ASSERT_LT(caption.size(), (size_t)KOB_CAPTION_SIZE);
    EXPECT_EQ(std::string((const char *)r.block + KOB_OFF_CAPTION), caption);
    for (unsigned i = KOB_OFF_CAPTION + caption.size() + 1; i < KOB_BLOCK_MIN_SIZE; i++)
        ASSERT_EQ(r.block[i], rec::sentinel(i)) << "byte " << i << " past the caption";
}

TEST_F(link_test, running_server_gets_register_and_unregister_without_a_start)
{
    ASSERT_TRUE(rec::start_server());
    rec::fill_sentinel();
    rec::clear_records();
    std::vector<harness::box_seen> boxes = load_watched(harness::dll_path());
    ASSERT_EQ(loaded, kob::LOAD_OK);
    EXPECT_TRUE(boxes.empty());
    // Nobody waited on the started signal: its one setting is still there.
    EXPECT_EQ(started_signal_state(), (DWORD)WAIT_OBJECT_0);

    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 1u);
    expect_register(r[0], lib.module);

    HMODULE was = lib.module;
    unload();
    r = rec::records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].code(), KOB_CMD_UNREGISTER);
    EXPECT_EQ(r[1].word(KOB_OFF_WORD4), client_id(was));
    // The default answer wrote only the result code: everything from offset
    // 8 on is as the register request left it.
    EXPECT_EQ(memcmp(r[1].block + 8, r[0].block + 8, KOB_BLOCK_MIN_SIZE - 8), 0);
}

TEST_F(link_test, reload_attaches_again_from_scratch)
{
    ASSERT_TRUE(rec::start_server());
    for (int round = 0; round < 2; round++) {
        load();
        ASSERT_EQ(loaded, kob::LOAD_OK) << "round " << round;
        unload();
    }
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 4u);
    const int32_t codes[] = {KOB_CMD_REGISTER, KOB_CMD_UNREGISTER, KOB_CMD_REGISTER, KOB_CMD_UNREGISTER};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(r[i].code(), codes[i]) << "request " << i;
}

TEST_F(link_test, server_beside_library_is_started_waited_for_and_registered)
{
    std::string d = folder("beside", true, true);
    rec::prepare_library_start();
    std::vector<harness::box_seen> boxes = load_watched(d + kob::library_file_name());
    ASSERT_EQ(loaded, kob::LOAD_OK);
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(kob::process_alive(rec::server_pid()));
    // The library's wait took the one setting of the auto-reset signal.
    EXPECT_EQ(started_signal_state(), (DWORD)WAIT_TIMEOUT);

    rec::server_facts f = rec::facts();
    EXPECT_EQ(f.command_line, KOB_SERVER_PROGRAM);
    EXPECT_TRUE(f.startup_flags & STARTF_USESHOWWINDOW);
    EXPECT_EQ(f.startup_show, (uint32_t)SW_SHOWMINNOACTIVE);
    // No standard handles: a caller's pipe is not held by its server.
    EXPECT_TRUE(f.startup_flags & STARTF_USESTDHANDLES);
    EXPECT_EQ(f.std_handles, 0u);
    EXPECT_EQ(_stricmp(f.current_dir.c_str(), saved_cwd), 0) << f.current_dir;

    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), KOB_CMD_REGISTER);
    EXPECT_EQ(r[0].word(KOB_OFF_WORD4), client_id(lib.module));
    EXPECT_STREQ((const char *)r[0].block + KOB_OFF_CAPTION, harness::program_name().c_str());
}

// Where the program is not found, whatever the current folder or a relative
// PATH entry offer: one "Cannot find" box and a failed load. The load runs
// in a client program copied beside the library into a folder of its own,
// so the test program's folder, which may hold a KOBSrv32.EXE of the build,
// is not the host's folder; the box shows on the same desktop and the
// watcher here finds it all the same.
struct not_found_case {
    const char *name;
    bool server_in_cwd;
    const char *path_prefix;   // put in front of PATH, "" for none
};

void PrintTo(const not_found_case &c, std::ostream *os) { *os << c.name; }

class link_not_found : public link_test, public ::testing::WithParamInterface<not_found_case> {};

TEST_P(link_not_found, shows_one_box_and_fails_the_load)
{
    if (!harness::have_display())
        GTEST_SKIP() << "no display: message boxes return at once";
    const not_found_case &c = GetParam();
    for (auto folder_of : {GetSystemDirectoryA, GetSystemWow64DirectoryA}) {
        char sys[MAX_PATH];
        UINT n = folder_of(sys, sizeof sys);
        if (n == 0 || n >= sizeof sys)
            continue;   // no 32-bit system folder: not a 64-bit prefix
        std::string installed = std::string(sys, n) + "\\" + KOB_SERVER_PROGRAM;
        ASSERT_EQ(GetFileAttributesA(installed.c_str()), INVALID_FILE_ATTRIBUTES)
            << installed << " would be found (left there by an interrupted search test?)";
    }
    std::string host_dir = folder("alone", true, false);
    ASSERT_TRUE(harness::copy_file(kob::program_folder() + "kobclient.exe", host_dir + "kobclient.exe"));
    if (c.server_in_cwd) {
        std::string cwd = folder("cwd", false, true);
        ASSERT_TRUE(SetCurrentDirectoryA(cwd.c_str()));   // inherited by the client
    }
    if (*c.path_prefix)
        SetEnvironmentVariableA("PATH", (std::string(c.path_prefix) + ";" + saved_path).c_str());
    rec::prepare_library_start();

    harness::box_watch_start({START_FAILED_TITLE, NO_ANSWER_TITLE});
    const std::string client = host_dir + "kobclient.exe";
    int code = kob::run(kobclient_command(host_dir + kob::library_file_name(), 0, "closed", "", client), 30000);
    std::vector<harness::box_seen> boxes = harness::box_watch_stop();
    EXPECT_EQ(code, CLIENT_LOAD_FAILED) << "101: the failed load left the started signal open";
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, START_FAILED_TITLE);
    EXPECT_EQ(boxes[0].text, START_FAILED_TEXT);
    EXPECT_EQ(rec::server_pid(), 0u) << "a server was started";
}

INSTANTIATE_TEST_SUITE_P(cases, link_not_found, ::testing::Values(
    not_found_case{"library_alone", false, ""},
    not_found_case{"server_only_in_current_folder", true, ""},
    not_found_case{"server_only_through_relative_path_entry", true, "."}),
    [](const ::testing::TestParamInfo<not_found_case> &i) { return std::string(i.param.name); });

// The library loads the window system only to show a box: a console
// program that never uses it has it loaded neither before nor after a load
// that shows none, whether it loads the library at run time or imports it
// (then the library loads as the process starts, before main).
struct host_case {
    const char *name;
    const char *program;   // built beside the test program
    bool imports;          // linked with the import library
};

void PrintTo(const host_case &c, std::ostream *os) { *os << c.name; }

const host_case CONSOLE_LOADING = {"console_loading_at_run_time", "kobclient.exe", false};
const host_case CONSOLE_IMPORTING = {"console_importing_at_start", "static_client.exe", true};
const host_case GUI_LOADING = {"gui_loading_at_run_time", "kobclient_gui.exe", false};

// The host copied beside the library into a folder of its own, and its
// command line there: kobclient loads that library at run time (no_ui: it
// says whether the window system got loaded), static_client finds it in its
// own folder as it starts.
std::string host_command(const host_case &h, const std::string &dir, const char *mode)
{
    EXPECT_TRUE(harness::copy_file(kob::program_folder() + h.program, dir + h.program));
    if (h.imports)
        return "\"" + dir + h.program + "\"";
    return kobclient_command(dir + kob::library_file_name(), 0, mode, "", dir + h.program);
}

class link_host : public link_test, public ::testing::WithParamInterface<host_case> {};

TEST_P(link_host, console_program_does_not_get_the_window_system)
{
    ASSERT_TRUE(rec::start_server());
    rec::clear_records();
    std::string d = folder("host", true, false);
    EXPECT_EQ(kob::run(host_command(GetParam(), d, "no_ui"), 30000), 0)
        << "95: loaded before the library, 96: loaded by the library";
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 2u) << "the host did not load and unload the library";
    EXPECT_EQ(r[0].code(), KOB_CMD_REGISTER);
    EXPECT_EQ(r[1].code(), KOB_CMD_UNREGISTER);
}

INSTANTIATE_TEST_SUITE_P(cases, link_host, ::testing::Values(CONSOLE_LOADING, CONSOLE_IMPORTING),
    [](const ::testing::TestParamInfo<host_case> &i) { return std::string(i.param.name); });

// Either box, from every kind of host: a console program without the
// window system (loading at run time, or importing the library, when a
// failed load means the process does not start), and a GUI program, which
// has it loaded already. Each shows exactly one box, with its text, and the
// load fails.
struct host_box_case {
    host_case host;
    bool server_beside;   // a server that never announces itself; none: not found
};

void PrintTo(const host_box_case &c, std::ostream *os)
{
    *os << c.host.name << (c.server_beside ? "_no_answer" : "_not_found");
}

class link_host_box : public link_test, public ::testing::WithParamInterface<host_box_case> {};

TEST_P(link_host_box, shows_the_box_and_fails_the_load)
{
    if (!harness::have_display())
        GTEST_SKIP() << "no display: message boxes return at once";
    const host_box_case &c = GetParam();
    std::string d = folder("hostbox", true, c.server_beside);
    rec::server_options opt;
    opt.never_set_started = true;
    rec::prepare_library_start(opt);
    std::string command = host_command(c.host, d, "");

    harness::box_watch_start({START_FAILED_TITLE, NO_ANSWER_TITLE});
    int code = kob::run(command, 30000);
    std::vector<harness::box_seen> boxes = harness::box_watch_stop();
    if (c.host.imports)
        EXPECT_TRUE(code != 0 && code != 96 && code != -1) << "the process started: " << code;
    else
        EXPECT_EQ(code, CLIENT_LOAD_FAILED);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, c.server_beside ? NO_ANSWER_TITLE : START_FAILED_TITLE);
    EXPECT_EQ(boxes[0].text, c.server_beside ? NO_ANSWER_TEXT : START_FAILED_TEXT);
    EXPECT_EQ(rec::starts(), c.server_beside ? 1u : 0u) << "servers started";
}

INSTANTIATE_TEST_SUITE_P(cases, link_host_box, ::testing::Values(
    host_box_case{CONSOLE_LOADING, false}, host_box_case{CONSOLE_LOADING, true},
    host_box_case{CONSOLE_IMPORTING, false}, host_box_case{CONSOLE_IMPORTING, true},
    host_box_case{GUI_LOADING, false}, host_box_case{GUI_LOADING, true}),
    [](const ::testing::TestParamInfo<host_box_case> &i) {
        return std::string(i.param.host.name) + (i.param.server_beside ? "_no_answer" : "_not_found");
    });

TEST_F(link_test, server_that_never_announces_itself_fails_the_load_after_five_seconds)
{
    if (!harness::have_display())
        GTEST_SKIP() << "no display: message boxes return at once";
    std::string d = folder("silent", true, true);
    rec::server_options opt;
    opt.never_set_started = true;
    rec::prepare_library_start(opt);

    double t0 = kob::now_ms();
    std::vector<harness::box_seen> boxes = load_watched(d + kob::library_file_name());
    EXPECT_EQ(loaded, kob::LOAD_REFUSED);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, NO_ANSWER_TITLE);
    EXPECT_EQ(boxes[0].text, NO_ANSWER_TEXT);
    double waited = boxes[0].found_ms - t0;   // the box comes after the start-up wait
    EXPECT_GE(waited, 4500);
    EXPECT_LT(waited, 9000);
    // The library never stops the server; TearDown does.
    EXPECT_TRUE(kob::process_alive(rec::server_pid()));
    EXPECT_TRUE(rec::records().empty());
}

// The lock belongs to another client during the load: no register request,
// but the unload still sends the unregister request.
struct busy_lock_case {
    const char *name;
    bool abandoned;   // the other client ended while owning the lock
};

void PrintTo(const busy_lock_case &c, std::ostream *os) { *os << c.name; }

class link_busy_lock : public link_test, public ::testing::WithParamInterface<busy_lock_case> {};

TEST_P(link_busy_lock, loads_without_registering_and_still_unregisters)
{
    ASSERT_TRUE(rec::start_server());
    rec::fill_sentinel();
    rec::clear_records();
    HANDLE holder = NULL;
    if (GetParam().abandoned) {
        ASSERT_TRUE(harness::abandon_lock());
    } else {
        ASSERT_NE(holder = harness::hold_lock(4000), (HANDLE)NULL);
    }

    double t0 = kob::now_ms();
    load();
    double took = kob::now_ms() - t0;
    ASSERT_EQ(loaded, kob::LOAD_OK);
    if (!GetParam().abandoned) {
        EXPECT_GE(took, 900);   // it waited for the lock, and no longer than that
    }
    // Well before the holder lets go, with room for a machine busy with
    // other tests.
    EXPECT_LT(took, 3500);
    EXPECT_TRUE(rec::records().empty());
    if (holder) {
        EXPECT_EQ(kob::wait_exit_code(holder, 10000), 0);
    }

    HMODULE was = lib.module;
    unload();
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), KOB_CMD_UNREGISTER);
    EXPECT_EQ(r[0].word(KOB_OFF_WORD4), client_id(was));
    for (unsigned i = 8; i < KOB_BLOCK_MIN_SIZE; i++)
        ASSERT_EQ(r[0].block[i], rec::sentinel(i)) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(cases, link_busy_lock, ::testing::Values(
    busy_lock_case{"held_by_another_process", false},
    busy_lock_case{"abandoned_by_another_process", true}),
    [](const ::testing::TestParamInfo<busy_lock_case> &i) { return std::string(i.param.name); });

TEST_F(link_test, unanswered_register_request_lets_the_load_succeed_after_five_seconds)
{
    ASSERT_TRUE(rec::start_server());
    rec::answer silent;
    silent.no_answer = true;
    rec::script({silent});

    double t0 = kob::now_ms();
    load();
    double took = kob::now_ms() - t0;
    ASSERT_EQ(loaded, kob::LOAD_OK);
    EXPECT_GE(took, 4500);
    EXPECT_LT(took, 9000);
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].code(), KOB_CMD_REGISTER);
}

// A server that lacks one of its objects: the load fails without a box
// (after waiting at most the start wait for the objects), and the unload
// that follows closes what was opened. Without the lock, or with
// no request signal to set, no unregister request reaches the server.
struct partial_server_case {
    const char *name;
    unsigned omit;
    bool unregister_arrives;
};

void PrintTo(const partial_server_case &c, std::ostream *os) { *os << c.name; }

class link_partial_server : public link_test, public ::testing::WithParamInterface<partial_server_case> {};

TEST_P(link_partial_server, fails_the_load_silently)
{
    const partial_server_case &c = GetParam();
    rec::server_options opt;
    opt.omit = c.omit;
    ASSERT_TRUE(rec::start_server(opt));

    double t0 = kob::now_ms();
    std::vector<harness::box_seen> boxes = load_watched(harness::dll_path());
    double took = kob::now_ms() - t0;
    EXPECT_EQ(loaded, kob::LOAD_REFUSED);
    EXPECT_TRUE(boxes.empty());
    // The started signal exists, so the load may wait up to the 5 s start
    // wait for the server's objects; it fails when that wait has run out.
    EXPECT_LT(took, 9000);
    std::vector<rec::request> r = rec::records();
    if (c.unregister_arrives) {
        // The detach step got the lock and sent it; it never registered.
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].code(), KOB_CMD_UNREGISTER);
    } else {
        EXPECT_TRUE(r.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(cases, link_partial_server, ::testing::Values(
    partial_server_case{"no_request_block", kob::SERVER_BLOCK, false},
    partial_server_case{"no_access_lock", kob::SERVER_LOCK, false},
    partial_server_case{"no_request_signal", kob::SERVER_REQUEST, false},
    partial_server_case{"no_acknowledge_signal", kob::SERVER_ACKNOWLEDGE, true}),
    [](const ::testing::TestParamInfo<partial_server_case> &i) { return std::string(i.param.name); });

TEST_F(link_test, lock_abandoned_at_unload_is_released_and_nothing_is_sent)
{
    ASSERT_TRUE(rec::start_server());
    load();
    ASSERT_EQ(loaded, kob::LOAD_OK);
    rec::clear_records();
    ASSERT_TRUE(harness::abandon_lock());
    unload();
    EXPECT_TRUE(rec::records().empty());
    // Released, not kept by the unloading thread: another process takes it.
    HANDLE other = harness::hold_lock(0);
    ASSERT_NE(other, (HANDLE)NULL);
    EXPECT_EQ(kob::wait_exit_code(other, 10000), 0);
}

TEST_F(link_test, second_client_registers_on_its_own)
{
    ASSERT_TRUE(rec::start_server());
    load();
    ASSERT_EQ(loaded, kob::LOAD_OK);
    rec::clear_records();
    EXPECT_EQ(kob::run(kobclient_command(harness::dll_path()), 30000), 0);
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].code(), KOB_CMD_REGISTER);
    EXPECT_STREQ((const char *)r[0].block + KOB_OFF_CAPTION, "kobclient.exe");
    EXPECT_EQ(r[1].code(), KOB_CMD_UNREGISTER);
    EXPECT_EQ(r[1].word(KOB_OFF_WORD4), r[0].word(KOB_OFF_WORD4));
}

// The server is gone, but this process's library still holds every
// object: a new client finds them all, waits out its unanswered register
// request, loads, and its call times out.
TEST_F(link_test, client_of_a_vanished_server_loads_after_five_seconds_and_times_out)
{
    ASSERT_TRUE(rec::start_server());
    load();
    ASSERT_EQ(loaded, kob::LOAD_OK);
    rec::stop_server();
    EXPECT_EQ(rec::objects_left().size(), 5u);

    double t0 = kob::now_ms();
    EXPECT_EQ(kob::run(kobclient_command(harness::dll_path(), 0, "call"), 30000), KOB_WAIT_TIMEOUT);
    double took = kob::now_ms() - t0;
    // The register wait (5 s), then the call's and, at its unload, the
    // unregister's wait for that owed reply (1 s and 5 s): nothing answers
    // any of them.
    EXPECT_GE(took, 10500);
    EXPECT_LT(took, 25000);
}

// A second client that loads while a first loader waits for the server it
// is starting: the started signal exists, so the second starts nothing and
// shows no box; it waits, bounded by the 5 s start wait, until the server's
// objects exist, then loads and registers with that server. When they never
// come, its load fails silently once that wait has run out.
struct second_loader_case {
    const char *name;
    bool server_comes;   // the first loader's server creates its objects after 3 s
};

void PrintTo(const second_loader_case &c, std::ostream *os) { *os << c.name; }

class link_second_loader : public link_test, public ::testing::WithParamInterface<second_loader_case> {};

TEST_P(link_second_loader, starts_nothing_and_waits_for_the_first_loaders_server)
{
    std::string d = folder("early", true, true);
    if (!GetParam().server_comes) {
        // The first loader is this process: it created the started signal
        // and its server never comes.
        rec::prepare_library_start();
        HANDLE started = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_STARTED);
        ASSERT_NE(started, (HANDLE)NULL);
        harness::box_watch_start({START_FAILED_TITLE, NO_ANSWER_TITLE});
        double t0 = kob::now_ms();
        int code = kob::run(kobclient_command(d + kob::library_file_name()), 30000);
        double took = kob::now_ms() - t0;
        std::vector<harness::box_seen> boxes = harness::box_watch_stop();
        CloseHandle(started);
        EXPECT_EQ(code, CLIENT_LOAD_FAILED);
        EXPECT_TRUE(boxes.empty());
        EXPECT_GE(took, 4500) << "gave up before the start wait ran out";
        EXPECT_LT(took, 9000);
        EXPECT_EQ(rec::starts(), 0u) << "the second loader started a server";
        return;
    }

    rec::server_options opt;
    opt.objects_delay_ms = 3000;
    rec::prepare_library_start(opt);
    HANDLE client = kob::spawn(kobclient_command(d + kob::library_file_name(), 1000));
    ASSERT_NE(client, (HANDLE)NULL);

    std::vector<harness::box_seen> boxes = load_watched(d + kob::library_file_name());
    ASSERT_EQ(loaded, kob::LOAD_OK);
    EXPECT_EQ(kob::wait_exit_code(client, 15000), 0) << "100: the second load failed";
    EXPECT_TRUE(boxes.empty());   // FindWindow sees the other process's boxes too
    EXPECT_EQ(rec::starts(), 1u) << "servers started";
    // Both registered with the one server, the second unregistered again.
    std::vector<rec::request> r = rec::records();
    ASSERT_EQ(r.size(), 3u);
    int32_t second_id = 0;
    std::vector<std::string> captions;
    for (const rec::request &q : r) {
        if (q.code() == KOB_CMD_REGISTER) {
            captions.push_back((const char *)q.block + KOB_OFF_CAPTION);
            if (captions.back() == "kobclient.exe")
                second_id = q.word(KOB_OFF_WORD4);
        } else {
            EXPECT_EQ(q.code(), KOB_CMD_UNREGISTER);
            EXPECT_EQ(q.word(KOB_OFF_WORD4), second_id) << "unregistered before it registered";
        }
    }
    std::sort(captions.begin(), captions.end());
    std::vector<std::string> want = {harness::program_name(), "kobclient.exe"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(captions, want);
}

INSTANTIATE_TEST_SUITE_P(cases, link_second_loader, ::testing::Values(
    second_loader_case{"server_objects_come_within_the_start_wait", true},
    second_loader_case{"server_objects_never_come", false}),
    [](const ::testing::TestParamInfo<second_loader_case> &i) { return std::string(i.param.name); });

DWORD WINAPI idle_thread(void *)
{
    return 0;
}

TEST_F(link_test, thread_start_and_end_send_nothing)
{
    ASSERT_TRUE(rec::start_server());
    load();
    ASSERT_EQ(loaded, kob::LOAD_OK);
    rec::fill_sentinel();
    rec::clear_records();
    for (int i = 0; i < 3; i++) {
        HANDLE t = CreateThread(NULL, 0, idle_thread, NULL, 0, NULL);
        ASSERT_NE(t, (HANDLE)NULL);
        EXPECT_EQ(WaitForSingleObject(t, 5000), (DWORD)WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_TRUE(rec::records().empty());
    for (unsigned i = 0; i < KOB_BLOCK_MIN_SIZE; i++)
        ASSERT_EQ(rec::block()[i], rec::sentinel(i)) << "byte " << i;
}

} // namespace
