// The test side of the recording server recsrv.exe: starting and stopping
// it, the answers it gives (a script), the requests it saw, and the request
// block as a test sees it.
#ifndef KOB_TEST_RECORDER_CLIENT_H
#define KOB_TEST_RECORDER_CLIENT_H

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "recorder.h"
#include "win32/server.h"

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
    unsigned omit = 0;               // objects left out: kob::SERVER_BLOCK, _LOCK, _REQUEST, _ACKNOWLEDGE
    bool keeps_record = true;        // false: a server that keeps no exchange record
    bool manual_request = false;     // a manual-reset request signal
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
    uint32_t std_handles = 0;   // standard handles it was given (0 to 3)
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
// script not used yet; when the queue is empty the server answers with the
// default answer (result 0, nothing else written).
void script(const std::vector<answer> &answers);
void set_default(const answer &a);
// Requests recorded since the last clear, in order (register and unregister
// requests included).
std::vector<request> records();
void clear_records();
// An empty script with the default answer, no records, and the sentinel in
// the block (fill_sentinel).
void fresh();

// The request block as a test sees it (opened by name), or NULL.
uint8_t *block();
// Bytes 0..1023 of the block filled with a sentinel pattern: byte i is
// (i * 7 + 0x5A) & 0xFF.
void fill_sentinel();
uint8_t sentinel(unsigned offset);
std::vector<uint8_t> sentinel_block();
// Names the bytes of got that differ from want, "" when they agree.
std::string block_diff(const uint8_t *got, const std::vector<uint8_t> &want);

} // namespace rec

#endif
