// Error text and GetLastErrorText. The text is process-wide, so one thread
// can fetch the message of another thread's failure, and no fetch may see a
// mix of two messages. No lock guards it, since a thread can be ended
// anywhere (even by TerminateThread) and must not leave anything taken:
// each writer publishes a whole message in a slot of its own, and a reader
// copies the newest one and checks that no writer touched it meanwhile.
// Everything here is zero-initialised static storage: nothing allocates and
// nothing runs at load.
#include "channel/error_text.h"
#include "channel/block.h"
#include "link/link.h"
#include "os/os.h"
#include "KOBDrv32.h"
#include "kob_version.h"

#include <string.h>

static const char BANNER[] = "KOBDrv32.DLL version " KOB_VERSION_TEXT " \n";
static const char TOO_LONG_MARK[] = "ERR MSG TOO LONG!";

enum {
    BANNER_LEN = sizeof BANNER - 1,       // 27
    RESULT_MAX = 510,                     // characters a fetch appends whole
    CUT_INDEX = 493 - BANNER_LEN,         // 466: where an over-long text ends
    SLOT_COUNT = 16,
    WRITE_TRIES = 2 * SLOT_COUNT,
    READ_TRIES = 64
};

// A message and its state, one 64-bit word changed atomically: the writing
// thread in the high half, the sequence in the low half: 2t - 1 while
// ticket t writes the message, 2t once it is whole; 0: never written.
struct text_slot {
    uint64_t state;
    char text[KOB_ERROR_TEXT_BYTES];
};

static text_slot slots[SLOT_COUNT];
static uint32_t last_ticket;   // tickets handed out; 0 is never one
static uint32_t newest;        // ticket of the newest whole message; 0: none yet

static uint32_t load(const uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static uint64_t load_state(const text_slot *s)
{
    return __atomic_load_n(&s->state, __ATOMIC_ACQUIRE);
}

static uint32_t sequence(uint64_t state)
{
    return (uint32_t)state;
}

static uint32_t writer(uint64_t state)
{
    return (uint32_t)(state >> 32);
}

static uint64_t state_of(uint32_t thread, uint32_t seq)
{
    return (uint64_t)thread << 32 | seq;
}

// Newer, across the wrap of the ticket counter.
static bool is_newer(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) > 0;
}

static uint32_t take_ticket(void)
{
    uint32_t t;
    do
        t = __atomic_add_fetch(&last_ticket, 1, __ATOMIC_ACQ_REL);
    while (t == 0);
    return t;
}

// Claims a slot for a new message: never the one holding the newest
// message, never one another living thread is writing in. A slot whose
// writer has ended mid-message (a thread terminated inside the library) is
// taken over, since that writer can never touch it again. NULL when every
// try failed; the text then stays as it was.
static text_slot *claim_slot(uint32_t *ticket, uint32_t *thread)
{
    uint32_t me = os_thread_id();
    for (int i = 0; i < WRITE_TRIES; i++) {
        uint32_t t = take_ticket();
        text_slot *s = &slots[t % SLOT_COUNT];
        if (s == &slots[load(&newest) % SLOT_COUNT])
            continue;
        uint64_t st = load_state(s);
        if ((sequence(st) & 1) && os_thread_alive(writer(st)))
            continue;
        if (__atomic_compare_exchange_n(&s->state, &st, state_of(me, 2 * t - 1), false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            __atomic_thread_fence(__ATOMIC_RELEASE);
            *ticket = t;
            *thread = me;
            return s;
        }
    }
    return NULL;
}

static void seal_slot(text_slot *s, uint32_t thread, uint32_t t)
{
    __atomic_store_n(&s->state, state_of(thread, 2 * t), __ATOMIC_RELEASE);
}

// Makes ticket t the newest, unless a newer message came first.
static void publish(uint32_t t)
{
    uint32_t cur = load(&newest);
    while (is_newer(t, cur) &&
           !__atomic_compare_exchange_n(&newest, &cur, t, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

// Copies src up to and including its NUL, at most 511 characters, into a
// slot of its own; returns the slot's ticket, 0 when no slot was had.
static uint32_t write_slot(const char *src, size_t max)
{
    uint32_t t, thread;
    text_slot *s = claim_slot(&t, &thread);
    if (!s)
        return 0;
    size_t n = strnlen(src, max);
    memcpy(s->text, src, n);
    s->text[n] = 0;
    seal_slot(s, thread, t);
    return t;
}

static void write_message(const char *src)
{
    uint32_t t = write_slot(src, KOB_ERROR_TEXT_BYTES - 1);
    if (t)
        publish(t);
}

// Copies the message of ticket t into out (512 bytes) when its slot holds
// it whole and no writer touched it during the copy.
static bool copy_whole(uint32_t t, char *out)
{
    const text_slot *s = &slots[t % SLOT_COUNT];
    uint64_t before = load_state(s);
    if (sequence(before) != 2 * t)
        return false;
    memcpy(out, s->text, KOB_ERROR_TEXT_BYTES);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&s->state, __ATOMIC_RELAXED) != before)
        return false;
    out[KOB_ERROR_TEXT_BYTES - 1] = 0;
    return true;
}

// The newest whole message of any slot: what a reader falls back on when
// the newest message itself cannot be read (its slot taken over by a
// writer that ended before it published).
static uint32_t read_any(char *out)
{
    for (int i = 0; i < READ_TRIES; i++) {
        uint32_t best = 0;
        for (int k = 0; k < SLOT_COUNT; k++) {
            uint32_t seq = sequence(load_state(&slots[k]));
            if (seq && !(seq & 1) && (best == 0 || is_newer(seq / 2, best)))
                best = seq / 2;
        }
        if (best == 0)
            break;
        if (copy_whole(best, out))
            return best;
    }
    out[0] = 0;
    return 0;
}

// Copies the newest whole message into out (512 bytes) and returns its
// ticket, 0 when there is none (out is then empty).
static uint32_t read_newest(char *out)
{
    for (int i = 0; i < READ_TRIES; i++) {
        uint32_t t = load(&newest);
        if (t == 0) {
            out[0] = 0;
            return 0;
        }
        if (copy_whole(t, out))
            return t;
    }
    return read_any(out);
}

// The cut of an over-long message is the message itself from now on, but
// only while no newer message has replaced it.
static void replace_if_newest(uint32_t old, const char *text, size_t len)
{
    uint32_t t = write_slot(text, len);
    uint32_t expected = old;
    if (t)
        __atomic_compare_exchange_n(&newest, &expected, t, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

void error_text_set(const char *message)
{
    write_message(message);
}

void error_text_set_aborted(const char *function, const char *what)
{
    char text[KOB_ERROR_TEXT_BYTES];
    size_t f = strnlen(function, 200), w = strnlen(what, 200);
    memcpy(text, "function ", 9);
    memcpy(text + 9, function, f);
    memcpy(text + 9 + f, " \nCommand aborted, ", 19);
    memcpy(text + 28 + f, what, w);
    text[28 + f + w] = 0;
    write_message(text);
}

void CopyServerMessage(void)
{
    unsigned char *block = link_state.block;
    block[KOB_OFF_REPLY_TEXT_LAST] = 0;
    write_message((const char *)block + KOB_OFF_REPLY_TEXT);
}

void error_text_get(char *out)
{
    read_newest(out);
}

extern "C" int32_t KOB_CALL GetLastErrorText(char *buffer)
{
    if (!buffer)
        return 0;
    char text[KOB_ERROR_TEXT_BYTES];
    uint32_t t = read_newest(text);
    size_t len = strlen(text);
    memcpy(buffer, BANNER, BANNER_LEN);
    if (len + BANNER_LEN <= RESULT_MAX) {
        memcpy(buffer + BANNER_LEN, text, len + 1);
        return 0;
    }
    // The cut is permanent: the next fetch finds the shortened text.
    text[CUT_INDEX] = '\n';
    text[CUT_INDEX + 1] = 0;
    replace_if_newest(t, text, CUT_INDEX + 1);
    memcpy(buffer + BANNER_LEN, text, CUT_INDEX + 1);
    memcpy(buffer + BANNER_LEN + CUT_INDEX + 1, TOO_LONG_MARK, sizeof TOO_LONG_MARK);
    return 0;
}
