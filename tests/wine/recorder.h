// Control block of the recording test server: a named mapping that the
// harness (in the test process) and recsrv.exe both open. The harness writes
// the script of answers; the server writes its pid, its start-up facts and
// every request it sees. Guarded by a named mutex of its own, never by the
// bus lock, so a test can look at it while the bus lock is held elsewhere.
#ifndef KOB_TEST_RECORDER_H
#define KOB_TEST_RECORDER_H

#include <stdint.h>

#define REC_CONTROL_NAME  "KOBTestRecorderControl"
#define REC_CONTROL_LOCK  "KOBTestRecorderControlLock"
#define REC_OPTIONS_ENV   "KOBREC_OPTIONS"
// Set by lockholder.exe once it owns the bus lock.
#define REC_LOCK_TAKEN    "KOBTestLockTaken"
// Objects through which a test steers kobclient.exe processes (created by
// the test, opened by the clients; client_calls.h tells the modes).
#define REC_CLIENT_READY  "KOBTestClientReady"   // semaphore: a client is ready to be released
#define REC_CLIENT_GO     "KOBTestClientGo"      // manual-reset event: release every waiting client
#define REC_CLIENT_DONE   "KOBTestClientDone"    // semaphore: a client has done its load or calls
#define REC_CLIENT_UNLOAD "KOBTestClientUnload"  // manual-reset event: loaded clients may unload
#define REC_CLIENT_REPORT "KOBTestClientReport"  // mapping: the calls a client made (client_calls.h)

enum {
    REC_BLOCK_SIZE   = 4096,  // size of the KOB32FileMap the server creates
    REC_RECORD_BYTES = 1024,  // bytes of the block kept per request
    REC_MAX_SCRIPT   = 32,
    REC_MAX_RECORDS  = 128,
    REC_TEXT_BYTES   = 512
};

enum {
    REC_SET_WORDS = 1,
    REC_SET_TEXT  = 2,   // text[] up to its NUL, NUL written too
    REC_SET_RAW   = 4,   // raw_len bytes of text[], no NUL added
    REC_NO_ANSWER = 8
};

struct rec_answer {
    int32_t result;
    uint32_t flags;
    int32_t words[8];
    uint32_t delay_ms;
    uint32_t raw_len;
    char text[REC_TEXT_BYTES];
};

struct rec_control {
    // Written by the server.
    uint32_t pid;
    uint32_t objects_ready;     // the four bus objects exist
    uint32_t started_set;       // KOB32Started has been set
    uint32_t answered;          // acknowledgements set so far
    uint32_t starts;            // server processes started since the control block was cleared
    uint32_t taken;             // requests taken (never cleared by clear_records)
    uint32_t dropped;           // requests taken and never answered (REC_NO_ANSWER)
    uint32_t startup_flags;     // STARTUPINFO of the server process
    uint32_t startup_show;
    uint32_t std_handles;       // standard handles the server process has (0 to 3)
    char command_line[260];
    char current_dir[260];
    uint32_t record_count;      // requests seen; records beyond the cap are dropped
    uint8_t records[REC_MAX_RECORDS][REC_RECORD_BYTES];
    // Written by the harness.
    uint32_t script_head, script_count;
    rec_answer script[REC_MAX_SCRIPT];
    rec_answer fallback;        // used when the script is empty
};

#endif
