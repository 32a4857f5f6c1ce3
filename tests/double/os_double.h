// Test double of the OS seam: named objects that exist or not, scripted
// wait results, a simulated server hooked to the request signal, a record of
// every call, and "fail the n-th call" for fault loops. No real sleeping.
#ifndef KOB_OS_DOUBLE_H
#define KOB_OS_DOUBLE_H

#include "os/os.h"

#include "kob/exchange_record.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dbl {

enum object { NONE = 0, STARTED, MAPPING, LOCK, REQUEST, ACKNOWLEDGE, EXCHANGE, OBJECT_COUNT };

struct call {
    std::string op;     // "open_event", "wait", "set_event", ...
    object obj;         // object the call was about (NONE for others)
    uint32_t arg;       // wait: ms; open_event: inheritable
    uint32_t result;    // wait: what it returned
};

struct state {
    bool exists[OBJECT_COUNT];      // which named objects exist
    int open[OBJECT_COUNT];         // handles open now, per object
    bool lock_owned;                // the access lock is held by the caller
    int bad_releases;               // releases of a lock not held
    int resets;                     // resets of the acknowledge signal
    bool server_found = true, server_starts = true;
    bool started_existed_on_create; // create_event reports "already existed"
    unsigned char block[1024];      // the request block behind the view
    bool view_mapped;
    // Releasing the held lock lets the next client in: the double then
    // copies the block to left_block (the block as the holder left it) and
    // overwrites it, so a read after the release is caught.
    bool scramble_on_release = true;
    bool released_block = false;    // left_block holds a copy
    unsigned char left_block[1024];
    // The exchange record (KOB32ExchangeRecord), which the library creates
    // when it does not exist.
    alignas(8) unsigned char exchange[KOB_RECORD_SIZE];
    bool exchange_mapped;
    bool exchange_create_fails;
    uint32_t ticks;                 // os_ticks(); a wait that times out advances it by its time-out
    long os_calls;                  // every system call through the seam (os_ticks is none)
    std::vector<call> calls;
    bool record_calls = true;       // false: keep no record (benchmarks: no allocation)
    std::vector<std::string> boxes; // "text|title" of each message box
    std::string host = "host.exe";
    // Result of a wait on an object, after scripting: defaults to 0.
    std::function<uint32_t(object, uint32_t ms)> on_wait;
    // Called at each os_sleep, after the clock has moved on.
    std::function<void()> on_sleep;
    // Called when the request signal is set: the simulated server.
    std::function<void(unsigned char *block)> on_request;
    // The n-th fallible call (1-based: opens, creates, maps, waits, start) fails.
    int fail_at = 0;
    int fallible_calls = 0;
    // os_process_gone: NULL answers "alive" (the model's server answers for itself).
    std::function<bool(uint32_t pid, uint32_t lo, uint32_t hi)> process_gone;
};

extern state s;

// ---- The call log's world: the environment, files, clocks -----------------
//
// The log's calls have a record and faults of their own, so that the
// exchange's call-order checks and "fail the n-th call" loops are the same
// whether the log is on or off. Files are kept by identity, so that a handle
// stays on its file when the file is renamed. Guarded by a mutex: tests of
// the log write from several threads.
struct file {
    std::string bytes;
    bool read_only = false;               // opening it fails
    os_path_kind kind = OS_PATH_FILE;     // OS_PATH_OTHER: a device, a pipe or a folder
    bool disk = true;                     // false: it opens, but is no file on a disk (a console)
};

// Named shared memory of the log (KOB32Log.*), with the views and handles
// open on it.
struct shared_memory {
    std::vector<unsigned char> bytes;
    int opens = 0;
};

struct file_system {
    std::mutex m;
    std::map<std::string, shared_memory> shared;
    std::vector<std::string> mapping_names;   // handle k names mapping_names[k]; "": closed
    std::map<int, file> by_id;
    std::map<std::string, int> names;     // path -> identity
    std::vector<int> handles;             // handle k is open on by_id[handles[k]]; -1: closed
    int next_id = 1;
    int writes = 0, fail_write_at = 0;    // the n-th write (1-based) fails; 0: none
    bool writes_fail = false;             // every write fails (a full disk)
    int opens = 0, fail_open_at = 0;      // the n-th open fails
    bool rename_fails = false;
    std::vector<std::string> ops;         // "open PATH", "write N", "rename FROM TO", "read", "size", "close"
    // Called before a write lands (with the file's bytes so far): a test
    // can do something else at that moment.
    std::function<void(const std::string &path, const std::string &data)> on_write;
    // Called as the log's shared memory of a file is opened or created
    // (before it is looked up): a test can let another process write to the
    // file and end at that moment.
    std::function<void(const std::string &name)> on_shared;
    std::map<std::string, std::string> env;
    uint64_t utc_at_zero = 1735787045123456ULL;   // os_utc_us when the virtual clock reads 0
    std::string program = "C:\\app\\host.exe", library = "C:\\lib\\KOBDrv32.dll";
    uint32_t pid = 4321;
};

extern file_system fs;

// Empties the file system and the environment (reset() does too).
void fs_reset();
// The bytes of the file now named path ("" when there is none).
std::string file_bytes(const std::string &path);
// Creates or replaces a file of that name.
void put_file(const std::string &path, const std::string &bytes, bool read_only = false,
              os_path_kind kind = OS_PATH_FILE);
bool file_exists(const std::string &path);
// Handles of files open now, and of the log's shared memory.
int open_file_handles();

// Fresh state: all server objects exist, nothing open, empty record.
void reset();
// Number of recorded calls with this op (and object, if given).
int count(const std::string &op, object obj = NONE);
object of(os_handle h);
os_handle handle_of(object o);
// The block as the last holder of the lock left it: the copy taken at the
// release, or the block itself when the lock was not released since reset.
const unsigned char *block_as_left();

// ---- A server on a virtual clock -------------------------------------------
//
// While a model is installed (model_install), the request, acknowledge and
// started signals are events of the model, not scripted waits: the library
// sets the request signal, the model's server takes the setting (through
// the same steps as every server of the repository, kob_record_take), runs
// the request for its delay on the double's clock, writes its reply and
// acked, and sets the acknowledge signal. A wait on the acknowledge signal
// moves the clock on to the server's next step, or by its whole time-out.
// It checks the rule: the block is not written while the server works on a
// request, and no block is run that is not a request.
struct model {
    // The server.
    bool keeps = true;               // keeps the record (ours); false: another kind of server
    bool request_auto_reset = true;  // false: a manual-reset request signal (reset by the server)
    bool alive = true;
    uint32_t pid = 4242, created_lo = 11, created_hi = 22;
    uint32_t delay_ms = 0;           // per request, unless `delays` has one
    std::deque<uint32_t> delays;     // per request, in order; NEVER: no answer, ever; DROP: none, and on to the next
    // Time between the server's wake and its read of `sent` (its take):
    // a client can look at the record in between.
    uint32_t take_lag_ms = 0;
    // The server does not wait on the request signal before this time (it
    // is busy elsewhere): a setting stays pending until then.
    uint32_t resume_at = 0;
    // Things that happen at a time (a server killed, a new one taking
    // over), run when the clock reaches them.
    std::vector<std::pair<uint32_t, std::function<void()>>> at;
    static const uint32_t NEVER = 0xFFFFFFFFu;
    static const uint32_t DROP = 0xFFFFFFFEu;

    // The events.
    bool request_set = false, ack_set = false, started_set = false;

    // In progress.
    bool woken = false;              // consumed a setting, take not yet made
    uint32_t take_at = 0;
    bool busy = false;               // running `running` until done_at
    uint32_t running = 0, done_at = 0;
    unsigned char taken_block[140];  // bytes 0..139 of the request it runs

    // What it did.
    struct run { uint32_t seq; int32_t code, word4; };
    std::vector<run> runs;           // requests run, in order
    int skips = 0, voids = 0, acks = 0;
    std::vector<std::string> violations;

    // The reply to a request: its word at 4 plus this, at offset 8.
    static int32_t reply_for(int32_t word4) { return word4 + 100000; }
};

// Installs a fresh model (replacing any) and returns it. The model's server
// begins on the record as a server of ours does (identity, flags, the
// takeover's void) when it keeps the record.
model &model_install(bool keeps = true, bool request_auto_reset = true);
void model_remove();
model *model_now();
exchange_record &record();
// The model's server ends (killed): it answers nothing more; a request in
// progress is never answered.
void model_kill();
// A new server takes over the objects: a fresh model with a new identity
// (pid + 1), begun on the record. Returns what begin found.
kob_record_start model_takeover(bool keeps = true);
// Moves the clock on by ms, letting the server work (a client sleeping).
void model_advance(uint32_t ms);

} // namespace dbl

#endif
