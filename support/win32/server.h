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
// The loop waits for the request signal (or the stop event), calls
// handler.handle(block), waits the action's delay, calls
// handler.reply(block) and sets the acknowledge signal, unless the action
// says not to answer; then handler.done(action). A server on a thread of a
// test program stops it from another thread with server_stop().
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
//     server_create opens what exists (server_objects::existed tells what),
//     server_reset_channel brings the exchange to its idle state.
//
// Every object gets the default security of the account that runs the
// server: full access for that account's programs, none for other accounts.
#ifndef KOB_SUPPORT_WIN32_SERVER_H
#define KOB_SUPPORT_WIN32_SERVER_H

#include <windows.h>
#include <stdint.h>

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

struct server_options {
    unsigned omit = 0;                  // SERVER_BLOCK..SERVER_ACKNOWLEDGE: left out
    uint32_t block_size = 4096;         // the exchange uses the first 1024 bytes
    uint32_t objects_delay_ms = 0;      // wait this long before creating anything
    const char *stop_name = nullptr;    // a name for the stop event, or none
};

struct server_objects {
    HANDLE mapping = NULL, lock = NULL, request = NULL, acknowledge = NULL;
    HANDLE started = NULL;
    HANDLE stop = NULL;                 // manual reset: once set, every wait sees it
    uint8_t *block = nullptr;
    unsigned existed = 0;               // objects that existed and were opened, not created
};

// Creates the lock (a mutex nobody owns), the request and acknowledge
// signals (auto-reset events), the stop event and, last, the block (zero
// filled when new), so that a client that can open the block can open the
// rest too. An object that exists already is opened (and its bit set in
// o.existed). false with *error set when one cannot be created or mapped;
// what was made is closed again.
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
    // After the delay, just before the acknowledge signal: write the reply.
    virtual void reply(uint8_t *block) { (void)block; }
    // After the acknowledge signal (or none): traces, counters.
    virtual void done(const server_action &a) { (void)a; }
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
// thread; a delay in progress is waited out first).
void server_stop(server_objects &o);

// What server_reset_channel found and did.
struct channel_reset {
    bool locked = false;            // it took the access lock
    bool lock_abandoned = false;    // from a holder that had ended
    bool request_was_set = false;   // a request signalled and never taken: dropped
    bool owed_reply = false;        // the clients' record said a reply was owed: cleared
};

// Brings the exchange to its idle state, for a server that takes over the
// objects of one that has ended: takes the access lock (waiting at most
// lock_timeout_ms; an abandoned lock counts as taken), clears the request
// and acknowledge signals and the clients' record of an owed reply
// (KOB32ExchangeState, when it exists), and releases the lock. Under the
// lock no client is inside an exchange, so none is waiting for a reply,
// and the ended server's replies will never come: nothing is owed. false
// when the lock could not be taken in time (nothing was changed).
bool server_reset_channel(server_objects &o, uint32_t lock_timeout_ms, channel_reset *what);

// Unmaps the block and closes every handle (the objects live on while
// clients hold them).
void server_close(server_objects &o);

} // namespace kob

#endif
