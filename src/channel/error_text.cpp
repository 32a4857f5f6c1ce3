// Error text and GetLastErrorText. The text is process-wide, so one thread
// can fetch the message of another thread's failure, and no fetch may see a
// mix of two messages. No lock guards it, since a thread can be ended
// anywhere (even by TerminateThread) and must not leave anything taken:
// each writer publishes a whole message in a slot of its own, and a reader
// copies the newest one and checks that no writer touched it meanwhile.
// Everything here is zero-initialised static storage: nothing allocates and
// nothing runs at load.
#include "channel/error_text.h"
#include "kob/block.h"
#include "link/link.h"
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
    READ_TRIES = 64,
    RECLAIM_AGE = 1024    // tickets after which a slot still being written is taken over
};

// A message, its check value and its sequence: 2t - 1 while ticket t writes
// the message, 2t once it is whole; 0: never written.
struct text_slot {
    uint32_t seq;
    uint32_t check;
    char text[KOB_ERROR_TEXT_BYTES];
};

static text_slot slots[SLOT_COUNT];
static uint32_t last_ticket;   // tickets handed out; 0 is never one
static uint32_t newest;        // ticket of the newest whole message; 0: none yet

static uint32_t load(const uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// Newer, across the wrap of the ticket counter.
static bool is_newer(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b) > 0;
}

// Never a ticket whose sealed sequence 2t would wrap to 0 ("never
// written"): 0 and 2^31.
static uint32_t take_ticket(void)
{
    uint32_t t;
    do
        t = __atomic_add_fetch(&last_ticket, 1, __ATOMIC_ACQ_REL);
    while ((t & 0x7FFFFFFFu) == 0);
    return t;
}

// FNV-1a over the text and its length: a writer that was taken for dead
// but still runs can scribble into a slot taken over from it, and a
// reader must then not take the result for a message.
static uint32_t check_of(const char *text, size_t n)
{
    uint32_t h = 2166136261u ^ (uint32_t)n;
    for (size_t i = 0; i < n; i++)
        h = (h ^ (unsigned char)text[i]) * 16777619u;
    return h;
}

// Claims a slot for a new message: never the one holding the newest
// message, never one another writer is in, unless that writer has been in
// it for RECLAIM_AGE tickets: it was ended mid-message (a thread terminated
// inside the library) and the slot would otherwise be lost for good. No
// system call is made here, so a thread ended anywhere in this file holds
// nothing but its own slot. NULL when every try failed; the text then
// stays as it was.
static text_slot *claim_slot(uint32_t *ticket)
{
    for (int i = 0; i < WRITE_TRIES; i++) {
        uint32_t t = take_ticket();
        text_slot *s = &slots[t % SLOT_COUNT];
        if (s == &slots[load(&newest) % SLOT_COUNT])
            continue;
        uint32_t seq = load(&s->seq);
        // The writer's age in tickets, counted in sequence space so that
        // it holds across the wrap of the ticket counter.
        if ((seq & 1) && (uint32_t)(2 * t - 1 - seq) / 2 < RECLAIM_AGE)
            continue;
        if (__atomic_compare_exchange_n(&s->seq, &seq, 2 * t - 1, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            __atomic_thread_fence(__ATOMIC_RELEASE);
            *ticket = t;
            return s;
        }
    }
    return NULL;
}

// Whole once sealed; false when the slot was taken over meanwhile.
static bool seal_slot(text_slot *s, uint32_t t)
{
    uint32_t writing = 2 * t - 1;
    return __atomic_compare_exchange_n(&s->seq, &writing, 2 * t, false, __ATOMIC_RELEASE,
                                       __ATOMIC_RELAXED);
}

// Copies src up to and including its NUL, at most max characters, into a
// slot of its own; returns the slot's ticket, 0 when no slot was had.
static uint32_t write_slot(const char *src, size_t max)
{
    // The check value is of the writer's own bytes, not of what the slot
    // holds after the copy: a writer whose slot was taken over meanwhile
    // must not stamp the mix of two messages as whole.
    size_t n = strnlen(src, max);
    uint32_t check = check_of(src, n);
    uint32_t t;
    text_slot *s = claim_slot(&t);
    if (!s)
        return 0;
    memcpy(s->text, src, n);
    s->text[n] = 0;
    s->check = check;
    return seal_slot(s, t) ? t : 0;
}

// Copies the message of ticket t into out (512 bytes) when its slot holds
// it whole and no writer touched it during the copy.
static bool copy_whole(uint32_t t, char *out)
{
    const text_slot *s = &slots[t % SLOT_COUNT];
    uint32_t before = load(&s->seq);
    if (before != 2 * t)
        return false;
    memcpy(out, s->text, KOB_ERROR_TEXT_BYTES);
    uint32_t check = s->check;
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&s->seq, __ATOMIC_RELAXED) != before)
        return false;
    out[KOB_ERROR_TEXT_BYTES - 1] = 0;
    return check_of(out, strlen(out)) == check;
}

// The newest message of any slot that reads whole: what a reader falls
// back on when the newest message itself cannot be read. Each pass tries
// every whole slot once, newest first (sequences compared across their
// wrap); writers busy in all of them make it try again.
static uint32_t read_any(char *out)
{
    for (int pass = 0; pass < READ_TRIES; pass++) {
        uint32_t seqs[SLOT_COUNT];
        int n = 0;
        for (int k = 0; k < SLOT_COUNT; k++) {
            uint32_t seq = load(&slots[k].seq);
            if (!seq || (seq & 1))
                continue;
            int at = n++;
            while (at > 0 && is_newer(seq, seqs[at - 1])) {
                seqs[at] = seqs[at - 1];
                at--;
            }
            seqs[at] = seq;
        }
        if (n == 0)
            break;
        for (int i = 0; i < n; i++)
            if (copy_whole(seqs[i] / 2, out))
                return seqs[i] / 2;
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

// Makes ticket t the newest, unless a newer message came first.
static void publish(uint32_t t)
{
    uint32_t cur = load(&newest);
    while (is_newer(t, cur) &&
           !__atomic_compare_exchange_n(&newest, &cur, t, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

static void write_message(const char *src)
{
    uint32_t t = write_slot(src, KOB_ERROR_TEXT_BYTES - 1);
    if (t)
        publish(t);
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
