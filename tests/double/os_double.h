// Test double of the OS seam: named objects that exist or not, scripted
// wait results, a simulated server hooked to the request signal, a record of
// every call, and "fail the n-th call" for fault loops. No real sleeping.
#ifndef KOB_OS_DOUBLE_H
#define KOB_OS_DOUBLE_H

#include "os/os.h"

#include <functional>
#include <set>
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
    // The shared record of owed replies (KOB32ExchangeState), which the
    // library creates when it does not exist.
    alignas(8) unsigned char exchange[64];
    bool exchange_mapped;
    bool exchange_create_fails;
    uint32_t ticks;                 // os_ticks(); a wait that times out advances it by its time-out
    std::set<uint32_t> ended_threads;   // os_thread_alive() is false for these
    long os_calls;                  // every call through the seam, counted as one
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
};

extern state s;

// Fresh state: all server objects exist, nothing open, empty record.
void reset();
// Number of recorded calls with this op (and object, if given).
int count(const std::string &op, object obj = NONE);
object of(os_handle h);
os_handle handle_of(object o);
// The block as the last holder of the lock left it: the copy taken at the
// release, or the block itself when the lock was not released since reset.
const unsigned char *block_as_left();

} // namespace dbl

#endif
