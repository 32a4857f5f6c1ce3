// Harness for the tests that run under Wine with real processes: the
// recording test server (recsrv.exe), the library loaded at run time, and
// helpers for folders, processes and message boxes.
#ifndef KOB_TEST_HARNESS_H
#define KOB_TEST_HARNESS_H

#include <gtest/gtest.h>
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "recorder.h"
#include "client_calls.h"

namespace rec {

// How the recording server answers one request.
struct answer {
    int32_t result = 0;
    bool set_words = false;      // write words[] at offsets 8, 12, ..., 36
    int32_t words[8] = {};
    bool set_text = false;       // write text (NUL-terminated) at offset 512
    std::string text;
    bool set_raw = false;        // write raw[] at offset 512 (no NUL added)
    std::vector<uint8_t> raw;
    uint32_t delay_ms = 0;       // sleep before answering
    bool no_answer = false;      // take the request, never set the acknowledgement
};

// One request as the server saw it when the request signal came: the whole
// first 1024 bytes of the block, before the server wrote its reply.
struct request {
    uint8_t block[1024];
    int32_t word(unsigned offset) const;
    int32_t code() const { return word(0); }
};

struct server_options {
    bool never_set_started = false;  // create the objects, never set KOB32Started
    uint32_t started_delay_ms = 0;   // delay before setting KOB32Started
    uint32_t objects_delay_ms = 0;   // delay before creating the bus objects
    unsigned omit = 0;               // REC_OMIT_* objects left out (recorder.h)
};

// Starts recsrv.exe (from the test's own folder) as a separate process and
// waits until its objects exist and it has set the started signal (unless
// never_set_started). false on failure.
bool start_server(const server_options &opt = server_options());
// Ends the server process (also one the library started) and waits for it.
void stop_server();
// Process id of the running recording server, 0 when none.
DWORD server_pid();

// Prepares for a server that the library itself starts (a copy of
// recsrv.exe named KOBSrv32.EXE): clears the control block and puts the
// options into KOBREC_OPTIONS, which the started program inherits.
// clear_library_start removes the variable again.
void prepare_library_start(const server_options &opt = server_options());
void clear_library_start();
// What the server saw of its own start.
struct server_facts {
    std::string command_line, current_dir;
    uint32_t startup_flags = 0, startup_show = 0;
};
server_facts facts();
// Acknowledgements the server has set so far; wait_answered waits until
// there are at least n (false after timeout_ms).
uint32_t answered();
bool wait_answered(uint32_t n, uint32_t timeout_ms);
// Server processes started (recsrv.exe or a copy of it) since the last
// start_server or prepare_library_start.
uint32_t starts();
// Waits until the server has answered or dropped every request it took
// (a late answer has been given); false after timeout_ms.
bool wait_idle(uint32_t timeout_ms);
// Names of the five KOB32 objects that still exist (none once the server
// is gone and every client has closed its handles).
std::vector<std::string> objects_left();

// Answers for the next requests, in order, replacing those of an earlier
// script not used yet; when the queue is empty the
// server answers with the default answer (result 0, nothing else written).
void script(const std::vector<answer> &answers);
void set_default(const answer &a);
// Requests recorded since the last clear, in order (register and unregister
// requests included).
std::vector<request> records();
void clear_records();

// The request block as a test sees it (opened by name), or NULL.
uint8_t *block();
// Fills bytes 0..1023 of the block with a sentinel pattern: byte i = (i * 7 + 0x5A) & 0xFF.
void fill_sentinel();
uint8_t sentinel(unsigned offset);

} // namespace rec

namespace harness {

// Folder of the running test program (with a trailing backslash).
std::string exe_dir();
// Path of the built DLL (KOBDrv32.dll beside the test program).
std::string dll_path();
// Path of the real simulator KOBSrv32.exe (built by the 32-bit tree; the
// 64-bit tree uses that one too).
std::string simulator_path();
// A new empty folder under %TEMP%, removed by remove_tree.
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &dir);
bool copy_file(const std::string &from, const std::string &to);

// Loads and unloads the library at run time.
HMODULE load(const std::string &path = dll_path());
void unload(HMODULE m);
template <class F> F fn(HMODULE m, const char *name) { return (F)(void *)GetProcAddress(m, name); }

// Runs a program and returns its exit code (or -1); waits at most timeout_ms.
int run(const std::string &cmdline, uint32_t timeout_ms = 60000);
// Starts a program without waiting; returns its process handle. With a
// job, the process (and every process it starts) belongs to that job from
// its first instruction on.
HANDLE spawn(const std::string &cmdline, HANDLE job = NULL);

// Watches for message boxes on a thread of its own while a load runs:
// each box found by title is read (text with "\r\n" turned into "\n") and
// dismissed.
struct box_seen { std::string title, text; uint32_t found_ms = 0; };  // found_ms: now_ms() when found
void box_watch_start(const std::vector<std::string> &titles);
std::vector<box_seen> box_watch_stop();

// Milliseconds since some fixed point, for "roughly when" checks.
uint32_t now_ms();

// Another process (lockholder.exe) takes the bus lock and keeps it for ms;
// returns once it owns the lock, with its process handle (NULL on failure).
HANDLE hold_lock(uint32_t ms);
// Another process takes the bus lock and exits without releasing it.
bool abandon_lock();
// Waits for a process to end; false after timeout_ms, and the process is
// then killed. end_process kills it at once. Both close the handle.
bool wait_process(HANDLE process, uint32_t timeout_ms);
// Like wait_process, but gives the exit code (-1 after the time-out).
int wait_exit_code(HANDLE process, uint32_t timeout_ms);
void end_process(HANDLE process);
bool process_alive(DWORD pid);
// The objects through which a test steers kobclient.exe processes in the
// modes gate, next and retry (kobclient.cpp): created here, opened by the
// clients. One set at a time.
class client_steer {
public:
    client_steer();
    ~client_steer();
    bool ok() const { return ok_; }
    // Waits until n clients have released the ready (or done) semaphore;
    // false after timeout_ms or when one of the processes ended first.
    bool wait_ready(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms = 20000);
    bool wait_done(unsigned n, const std::vector<HANDLE> &processes, uint32_t timeout_ms = 20000);
    void go();             // releases every client waiting for the go signal
    void allow_unload();   // lets loaded gate clients unload
    calls::report report() const;   // what a next or retry client wrote
private:
    bool wait_count(HANDLE semaphore, unsigned n, const std::vector<HANDLE> &processes,
                    uint32_t timeout_ms);
    HANDLE ready_ = NULL, done_ = NULL, go_ = NULL, unload_ = NULL, mapping_ = NULL;
    calls::report *report_ = NULL;
    bool ok_ = false;
};

// A display for real message boxes (Xvfb); without one MessageBoxA returns
// at once and box checks are meaningless.
bool have_display();

// A test suite that shares one recording server and one loaded library:
// both are set up once for the suite and torn down after it; every test
// checks first that they are there.
class suite_with_library : public ::testing::Test {
public:
    static HMODULE dll;   // the loaded library, NULL when the load failed
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
};

} // namespace harness

#endif
