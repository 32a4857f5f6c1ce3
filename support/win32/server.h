// A server over the request block, for the Win32 programs of this repository
// that answer the library: the simulator, and the test and stress servers.
// It owns the named objects and the wait loop; what a request means is the
// handler's business.
//
// The steps, each its own call so that a server can do its own work between
// them (record that its objects exist, stamp the block, delay its start):
//
//   kob::server_objects o;
//   kob::server_options opt;                 // defaults: all objects, 4096-byte block
//   opt.stop_name = "MyServerStop";          // optional: others can stop it by name
//   if (!kob::server_create(o, opt, &error)) ...     // lock, signals, stop event, block
//   if (!kob::server_announce(o, true, 0, &error)) ...   // the started signal
//   my_handler h;                            // derived from kob::server_handler
//   kob::server_serve(o, h);                 // until stopped
//   kob::server_close(o);
//
// The loop waits for the request signal, calls handler.handle(block),
// waits the action's delay, calls handler.reply(block), then
// handler.done(action), and sets the acknowledge signal, unless the action
// says not to answer. A server on a thread of a test program stops it from
// another thread with server_stop().
//
// How it answers (server_options::answer):
//   - in one call (the default): the acknowledge signal is set and the
//     next request waited for in one SignalObjectAndWait, one wineserver
//     request an answer instead of two. That wait is on the request signal
//     alone, and nothing may end it early. Not a setting of the request
//     signal: a client taking its request back with a zero-time wait could
//     take that setting, and the server would never stop. Not an APC
//     either: under Wine an APC that ends a SignalObjectAndWait makes it
//     signal its object once more, and that setting of the acknowledge
//     signal would be taken by the next call for its reply. So a thread of
//     the skeleton waits on the stop event and sets a flag that the loop
//     reads between requests, and the combined call's wait runs out after
//     250 ms: the loop then waits on the stop event and the request signal
//     together, as in two calls. A stop therefore ends a server that keeps
//     being called at its next request, and an idle one within 250 ms. The
//     first wait, and the waits after a request answered with no
//     acknowledgement (a skipped setting, a request not answered), are
//     that wait on both;
//   - in two calls: SetEvent(acknowledge), then WaitForMultipleObjects on
//     the stop event and the request signal.
//
// What the servers of the repository need, and how they get it:
//   - scripted delays: server_action::delay_ms (the reply is written after
//     the delay, as a slow server writes it: a late reply lands in whatever
//     the block holds by then);
//   - no answer: server_action::answer = false (no reply, no acknowledge);
//   - objects left out: server_options::omit (handle() then gets a NULL
//     block when the block is left out; without the request signal the loop
//     only waits for the stop event);
//   - a late or no started signal: server_announce(o, set, delay_ms);
//   - objects created late: server_options::objects_delay_ms;
//   - a server that takes over the objects of one that has ended:
//     server_create opens what exists (server_objects::existed tells what)
//     and begins on the exchange record without waiting for the access
//     lock: a request the ended server took and never answered is voided,
//     one it never took is served (server_objects::begun tells which);
//   - another kind of server, one that keeps no record:
//     server_options::keeps_record = false; a manual-reset request signal:
//     server_options::manual_reset_request.
//
// The exchange record (kob/exchange_record.h): the skeleton creates or
// opens it before the block, so that no client can see the block before
// the record names this server; it writes the server's identity, its epoch
// and then its flags. On every setting of the request signal it takes the
// request by the record: a setting whose `sent` it has taken already is
// skipped (no run, no acknowledgement: handler.skipped()), a cancelled one
// voided (no run, the acknowledge signal set: handler.voided()). `acked` is
// written after reply() and before the acknowledge signal is set. A
// request the handler does not answer, or one in progress when the server
// stops, is voided too: a stop sets the acknowledge signal, so that its
// waiter returns at once; a request not answered does not, so that its
// waiter's time-out runs out as the fault intends, and the next call finds
// the channel idle.
//
// Every object gets the default security of the account that runs the
// server: full access for that account's programs, none for other accounts.
#ifndef KOB_SUPPORT_WIN32_SERVER_H
#define KOB_SUPPORT_WIN32_SERVER_H

#include <windows.h>
#include <stdint.h>

#include "kob/exchange_record.h"

#include <functional>
#include <string>

namespace kob {

// The named objects, as bits of server_options::omit and
// server_objects::existed.
enum server_object : unsigned {
    SERVER_BLOCK = 1,         // KOB32FileMap
    SERVER_LOCK = 2,          // KOB32AccessMutex
    SERVER_REQUEST = 4,       // KOB32Request
    SERVER_ACKNOWLEDGE = 8,   // KOB32Acknowledge
    SERVER_STARTED = 16,      // KOB32Started (server_announce)
    SERVER_STOP = 32,         // the stop event, when it has a name
};

// How the loop answers a request: see above.
enum server_answer {
    ANSWER_ONE_CALL,    // SignalObjectAndWait(acknowledge, request), a stop seen between requests
    ANSWER_TWO_CALLS,   // SetEvent(acknowledge), then a wait on the stop event and the request
};

struct server_options {
    server_answer answer = ANSWER_ONE_CALL;
    unsigned omit = 0;                  // SERVER_BLOCK..SERVER_ACKNOWLEDGE: left out
    uint32_t block_size = 4096;         // the exchange uses the first 1024 bytes
    uint32_t objects_delay_ms = 0;      // wait this long before creating anything
    const char *stop_name = nullptr;    // a name for the stop event, or none
    bool keeps_record = true;           // false: behave as a server that keeps no record
    bool manual_reset_request = false;  // create the request signal manual-reset (reset after each wake)
    // Objects that exist were made by a server of this repository (the
    // simulator adopting a simulator's): their request signal is
    // auto-reset. Otherwise only one created here is known to be.
    bool adopts_own_objects = false;
};

struct server_objects {
    HANDLE mapping = NULL, lock = NULL, request = NULL, acknowledge = NULL;
    HANDLE started = NULL;
    HANDLE stop = NULL;                 // manual reset: once set, every wait sees it
    uint8_t *block = nullptr;
    unsigned existed = 0;               // objects that existed and were opened, not created
    HANDLE record_mapping = NULL;
    shared_record *record = nullptr;    // the exchange record this server keeps, or NULL
    bool request_manual = false;        // the request signal is reset after each wake
    kob_record_start begun = {};        // what the server found when it began on the record
    bool record_other_version = false;  // the record is another version's: kept by nobody here
    server_answer answer = ANSWER_ONE_CALL;
};

// Creates the lock (a mutex nobody owns), the request and acknowledge
// signals (auto-reset events), the stop event, the exchange record (begun
// on, see above) and, last, the block (zero filled when new), so that a
// client that can open the block can open the rest too. An object that
// exists already is opened (and its bit set in o.existed). false with
// *error set when one cannot be created or mapped; what was made is closed
// again.
bool server_create(server_objects &o, const server_options &opt, std::string *error);

// The started signal: opened when it exists (the library creates it before
// it starts a server), else created as an auto-reset event, so that clients
// loading later see a running server. After delay_ms it is set once, unless
// set is false; the handle stays open until server_close.
bool server_announce(server_objects &o, bool set, uint32_t delay_ms, std::string *error);

// What the loop does with one request.
struct server_action {
    bool answer = true;     // false: write nothing, set no acknowledge signal
    uint32_t delay_ms = 0;  // wait this long between handle() and reply()
    bool stop = false;      // leave the loop after this request
};

class server_handler {
public:
    virtual ~server_handler() = default;
    // The request signal came: read the request at block (NULL when the
    // block is left out) and work out the reply.
    virtual server_action handle(uint8_t *block) = 0;
    // After the delay: write the reply.
    virtual void reply(uint8_t *block) { (void)block; }
    // After reply() (or none), before the acknowledge signal is set:
    // traces, counters.
    virtual void done(const server_action &a) { (void)a; }
    // A stale setting of the request signal was skipped (sequence n).
    virtual void skipped(uint32_t n) { (void)n; }
    // Request n was voided, not run: cancelled by its client (or by the
    // server's stop while it was in progress).
    virtual void voided(uint32_t n) { (void)n; }
};

// A handler from one function that reads the request and writes the reply
// in one step (no delay between the two).
class function_handler : public server_handler {
public:
    explicit function_handler(std::function<server_action(uint8_t *block)> fn) : fn_(std::move(fn)) {}
    server_action handle(uint8_t *block) override { return fn_(block); }

private:
    std::function<server_action(uint8_t *block)> fn_;
};

enum serve_end {
    SERVE_STOPPED,      // the stop event was set
    SERVE_HANDLER,      // an action asked to stop
    SERVE_WAIT_FAILED,  // the wait itself failed
};
serve_end server_serve(server_objects &o, server_handler &handler);

// Sets the stop event: the loop returns before the next request (from any
// thread; answering in one call, an idle loop within 250 ms). A request
// being handled is answered first; one whose reply is being delayed is
// voided, its acknowledge signal set.
void server_stop(server_objects &o);

// Unmaps the block and closes every handle (the objects live on while
// clients hold them).
void server_close(server_objects &o);

} // namespace kob

#endif
