// Attach and detach: find or start the server, open its objects, register
// this client, and undo it all at unload.
#include "link/link.h"
#include "channel/block.h"

#include <string.h>

link_slots link_state;

static const char START_FAILED_TITLE[] = "KOBDrv32.DLL error";
static const char NO_ANSWER_TEXT[] =
    "Server didn't load or it's messages are not being received.";
static const char NO_ANSWER_TITLE[] = "Server not responding";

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
// announce itself. When another first loader created the signal a moment
// earlier, its server is the one to wait for: no second start.
static bool start_server(void *module)
{
    bool existed = false;
    char path[260];

    link_state.started = os_create_event(KOB_NAME_STARTED, &existed);
    if (!link_state.started)
        return false;
    if (existed)
        return true;
    if (!os_find_server(module, path, sizeof path) || !os_start_server(path)) {
        show_start_failure();
        return false;
    }
    if (os_wait(link_state.started, KOB_WAIT_SERVER_START_MS) != KOB_WAIT_OBJECT_0) {
        os_message_box(NO_ANSWER_TEXT, NO_ANSWER_TITLE);
        return false;
    }
    return true;
}

static bool open_objects(void)
{
    link_state.mapping = os_open_mapping(KOB_NAME_BLOCK);
    if (!link_state.mapping)
        return false;
    link_state.block = (unsigned char *)os_map_view(link_state.mapping);
    if (!link_state.block)
        return false;
    link_state.lock = os_open_mutex(KOB_NAME_LOCK);
    if (!link_state.lock)
        return false;
    link_state.request = os_open_event(KOB_NAME_REQUEST, true);
    if (!link_state.request)
        return false;
    link_state.acknowledge = os_open_event(KOB_NAME_ACKNOWLEDGE, true);
    return link_state.acknowledge != NULL;
}

// The reply to a register or unregister request is never read; the wait
// only keeps the lock until the server has taken the request.
static void send_link_request(void)
{
    os_signal_and_wait(link_state.request, link_state.acknowledge, KOB_WAIT_ACK_LINK_MS);
    os_release_mutex(link_state.lock);
}

static void send_register(void *module)
{
    uint32_t got = os_wait(link_state.lock, KOB_WAIT_LOCK_MS);
    if (got != KOB_WAIT_OBJECT_0) {
        if (got == KOB_WAIT_ABANDONED_0)
            os_release_mutex(link_state.lock);
        return;
    }
    unsigned char *b = link_state.block;
    kob_block_set_word(b, KOB_OFF_CODE, KOB_CMD_REGISTER);
    kob_block_set_word(b, KOB_OFF_WORD4, client_id(module));
    os_host_name((char *)b + KOB_OFF_CAPTION, KOB_CAPTION_SIZE);
    send_link_request();
}

bool link_attach(void *module)
{
    link_state.started = os_open_event(KOB_NAME_STARTED, true);
    if (!link_state.started && !start_server(module))
        return false;
    if (!open_objects())
        return false;
    send_register(module);
    return true;
}

void link_detach(void *module)
{
    uint32_t got = os_wait(link_state.lock, KOB_WAIT_LOCK_MS);
    if (got == KOB_WAIT_OBJECT_0) {
        kob_block_set_word(link_state.block, KOB_OFF_CODE, KOB_CMD_UNREGISTER);
        kob_block_set_word(link_state.block, KOB_OFF_WORD4, client_id(module));
        send_link_request();
    } else if (got == KOB_WAIT_ABANDONED_0) {
        os_release_mutex(link_state.lock);
    }
    os_unmap_view(link_state.block);
    os_close(link_state.mapping);
    os_close(link_state.lock);
    os_close(link_state.started);
    os_close(link_state.request);
    os_close(link_state.acknowledge);
    memset(&link_state, 0, sizeof link_state);
}
