// Attach and detach: find or start the server, open its objects, register
// this client, and undo it all at unload.
#include "link/link.h"
#include "kob/block.h"
#include "kob/commands.h"
#include "channel/exchange.h"
#include "log/call_log.h"

#include <string.h>

link_slots link_state;

static const char START_FAILED_TITLE[] = "KOBDrv32.DLL error";
static const char NO_ANSWER_TEXT[] =
    "Server didn't load or it's messages are not being received.";
static const char NO_ANSWER_TITLE[] = "Server not responding";

enum { OBJECTS_POLL_MS = 10 };

static int32_t client_id(void *module)
{
    return (int32_t)(uintptr_t)module;   // low 32 bits on a 64-bit build
}

static void show_start_failure(void)
{
    char text[120];
    strcpy(text, "Cannot find ");
    strcat(text, KOB_SERVER_PROGRAM);
    strcat(text, "\nCheck your system directory");
    os_message_box(text, START_FAILED_TITLE);
}

// Creates the started signal and starts the server, then waits for it to
// announce itself. *existed tells that another loader created the signal a
// moment earlier: its server is the one to wait for, so none is started.
// On failure *why says what failed, for the call log.
static bool start_server(void *module, bool *existed, const char **why)
{
    char path[260];

    link_state.started = os_create_event(KOB_NAME_STARTED, existed);
    if (!link_state.started) {
        *why = "the started signal could be neither opened nor created";
        return false;
    }
    if (*existed)
        return true;
    if (!os_find_program(module, KOB_SERVER_PROGRAM, path, sizeof path) ||
        !os_start_program(path, KOB_SERVER_PROGRAM)) {
        *why = "the server was not found or did not start";
        show_start_failure();
        return false;
    }
    if (os_wait(link_state.started, KOB_WAIT_SERVER_START_MS) != OS_WAIT_OBJECT_0) {
        *why = "the server did not announce itself in time";
        os_message_box(NO_ANSWER_TEXT, NO_ANSWER_TITLE);
        return false;
    }
    return true;
}

// Opens the server's objects into the slots still empty, so that a retry
// opens only what was missing.
static bool open_objects(void)
{
    if (!link_state.mapping)
        link_state.mapping = os_open_mapping(KOB_NAME_BLOCK);
    if (!link_state.mapping)
        return false;
    if (!link_state.block)
        link_state.block = (unsigned char *)os_map_view(link_state.mapping);
    if (!link_state.block)
        return false;
    if (!link_state.lock)
        link_state.lock = os_open_mutex(KOB_NAME_LOCK);
    if (!link_state.lock)
        return false;
    if (!link_state.request)
        link_state.request = os_open_event(KOB_NAME_REQUEST, true);
    if (!link_state.request)
        return false;
    if (!link_state.acknowledge)
        link_state.acknowledge = os_open_event(KOB_NAME_ACKNOWLEDGE, true);
    return link_state.acknowledge != NULL;
}

// A server that another loader is starting creates its objects a moment
// after the started signal exists: they are looked for again until the
// server's start time-out has passed.
static bool open_objects_of_starting_server(void)
{
    uint32_t start = os_ticks();
    while (!open_objects()) {
        if (os_ticks() - start >= KOB_WAIT_SERVER_START_MS)
            return false;
        os_sleep(OBJECTS_POLL_MS);
    }
    return true;
}

// The exchange record, opened or created (zero-filled: idle) when it does
// not exist; a fresh one is made this version's under the access lock, by
// the first exchange. Without it the exchange can tell nothing about late
// replies, and goes on without (see exchange.cpp).
static void open_record(void)
{
    bool created = false;
    link_state.record_mapping = os_create_mapping(KOB_NAME_EXCHANGE, KOB_RECORD_SIZE, &created);
    link_state.record = (shared_record *)os_map_view(link_state.record_mapping);
    if (!link_state.record) {
        os_close(link_state.record_mapping);
        link_state.record_mapping = NULL;
        return;
    }
    kob_record_add(&link_state.record->clients, 1);
}

struct link_request {
    int32_t code;
    void *module;
    char *caption;   // with the call log on: the caption as sent
};

static void write_link_request(unsigned char *b, const void *ctx)
{
    const link_request *q = (const link_request *)ctx;
    kob_block_set_word(b, KOB_OFF_CODE, q->code);
    kob_block_set_word(b, KOB_OFF_WORD4, client_id(q->module));
    if (q->code == KOB_CMD_REGISTER) {
        os_host_name((char *)b + KOB_OFF_CAPTION, KOB_CAPTION_SIZE);
        if (q->caption)
            memcpy(q->caption, b + KOB_OFF_CAPTION, KOB_CAPTION_SIZE);
    }
}

// Their reply is never read: the wait only keeps the lock until the server
// has answered the request.
static void finish_link_request(unsigned char *, uint32_t, void *)
{
}

static const exchange_ops LINK_OPS = {write_link_request, finish_link_request};

// The register and unregister requests: the locked exchange of every call.
// The register and unregister requests: the locked exchange of every call,
// and the load and unload lines of the call log.
static void send_link_request(int32_t code, void *module)
{
    const kob_command &c = *kob_command_of(code);
    char caption[KOB_CAPTION_SIZE] = "";
    link_request q = {code, module, call_log_on() ? caption : NULL};
    if (!call_log_on()) {
        exchange_run(&link_state, kob_command_lock_ms(c), kob_command_ack_ms(c), &LINK_OPS, &q, NULL);
        return;
    }
    call_capture log;
    call_log_begin(&log);
    exchange_run(&link_state, kob_command_lock_ms(c), kob_command_ack_ms(c), &LINK_OPS, &q, &log.seen);
    call_log_link(code, client_id(module), caption, &log);
}

bool link_attach(void *module)
{
    // The log first, so that a load that fails is in it too.
    call_log_open(module);
    bool existed = true;
    const char *why = "";
    link_state.started = os_open_event(KOB_NAME_STARTED, true);
    if (!link_state.started && !start_server(module, &existed, &why)) {
        call_log_load_failed(why);
        return false;
    }
    // The record before the server's other objects: a detach after a load
    // that failed still sends its unregister request as a new sequence,
    // which a server that keeps the record would otherwise skip.
    open_record();
    if (!(existed ? open_objects_of_starting_server() : open_objects())) {
        call_log_load_failed("the server's objects could not be opened");
        return false;
    }
    send_link_request(KOB_CMD_REGISTER, module);
    return true;
}

void link_detach(void *module)
{
    send_link_request(KOB_CMD_UNREGISTER, module);
    if (link_state.record)
        kob_record_add(&link_state.record->clients, (uint32_t)-1);
    os_unmap_view(link_state.block);
    os_close(link_state.mapping);
    os_close(link_state.lock);
    os_close(link_state.started);
    os_close(link_state.request);
    os_close(link_state.acknowledge);
    os_unmap_view((void *)link_state.record);
    os_close(link_state.record_mapping);
    memset((void *)&link_state, 0, sizeof link_state);
    exchange_forget_gone();
    call_log_close();
}
