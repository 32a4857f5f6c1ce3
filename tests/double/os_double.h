// Test double of the OS seam: named objects that exist or not, scripted
// wait results, a simulated server hooked to the request signal, a record of
// every call, and "fail the n-th call" for fault loops. No real sleeping.
#ifndef KOB_OS_DOUBLE_H
#define KOB_OS_DOUBLE_H

#include "os/os.h"

#include <functional>
#include <string>
#include <vector>

namespace dbl {

enum object { NONE = 0, STARTED, MAPPING, LOCK, REQUEST, ACKNOWLEDGE, OBJECT_COUNT };

struct call {
    std::string op;     // "open_event", "wait", "set_event", ...
    object obj;         // object the call was about (NONE for others)
    uint32_t arg;       // wait: ms; open_event: inheritable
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
    std::vector<call> calls;
    bool record_calls = true;       // false: keep no record (benchmarks: no allocation)
    std::vector<std::string> boxes; // "text|title" of each message box
    std::string host = "host.exe";
    // Result of a wait on an object, after scripting: defaults to 0.
    std::function<uint32_t(object, uint32_t ms)> on_wait;
    // Called when the request signal is set: the simulated server.
    std::function<void(unsigned char *block)> on_request;
    // The n-th fallible call (1-based: opens, create, map, waits, start) fails.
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

} // namespace dbl

#endif
