// Owed replies: the record every client shares, settled before each request
// and kept while each request is in flight (see exchange.h).
#include "channel/exchange.h"
#include "link/link.h"
#include "os/os.h"

// Another process writes the record between our exchanges: every access
// goes to memory.
typedef volatile exchange_state shared_state;

static shared_state *state(void)
{
    return (shared_state *)link_state.exchange;
}

static void give_up(shared_state *st)
{
    // One reset: an acknowledgement that has come meanwhile belongs to the
    // reply given up, never to the request that follows.
    os_reset_event(link_state.acknowledge);
    st->owed = 0;
}

bool exchange_settle(uint32_t ack_ms, uint32_t *left)
{
    shared_state *st = state();
    *left = ack_ms;
    if (!st) {
        // Without the shared record the library cannot know: it clears the
        // signal before each request, which catches late replies that have
        // already arrived.
        os_reset_event(link_state.acknowledge);
        return true;
    }
    if (!st->owed)
        return true;

    uint32_t start = os_ticks();
    if (!st->stamped) {
        // Recorded by a holder that ended inside its exchange: the window
        // runs from now.
        st->since_ms = (int32_t)start;
        st->stamped = 1;
    }
    uint32_t age = start - (uint32_t)st->since_ms;
    uint32_t window = (uint32_t)st->window_ms;
    if (age >= window) {
        give_up(st);
        return true;
    }
    uint32_t wait_ms = window - age < ack_ms ? window - age : ack_ms;
    uint32_t got = os_wait(link_state.acknowledge, wait_ms);
    uint32_t used = os_ticks() - start;
    if (got == OS_WAIT_OBJECT_0)
        st->owed = 0;
    else if (got == OS_WAIT_TIMEOUT && wait_ms < ack_ms)
        give_up(st);   // the window ran out during this wait
    else
        return false;
    *left = used < ack_ms ? ack_ms - used : 0;
    return *left > 0;
}

uint32_t exchange_signal(uint32_t left, uint32_t ack_ms)
{
    shared_state *st = state();
    if (st) {
        // Recorded before the signal, so a holder that ends inside the wait
        // still leaves the reply owed.
        st->stamped = 0;
        st->window_ms = (int32_t)(2 * ack_ms);
        st->owed = 1;
    }
    uint32_t got = os_signal_and_wait(link_state.request, link_state.acknowledge, left);
    if (!st)
        return got;
    if (got == OS_WAIT_OBJECT_0) {
        st->owed = 0;
    } else {
        // Owed for the window set above, twice this call's acknowledge
        // time-out, counted from when its request went out: a wait that ran
        // out took `left` ms since then (less than the whole time-out when
        // an owed reply was waited for first); one that failed, none.
        uint32_t waited = got == OS_WAIT_TIMEOUT ? left : 0;
        st->since_ms = (int32_t)(os_ticks() - waited);
        st->stamped = 1;
    }
    return got;
}

void exchange_mark_unknown(void)
{
    shared_state *st = state();
    if (!st || st->owed)
        return;
    st->stamped = 0;
    st->window_ms = 0;
    st->owed = 1;
}
