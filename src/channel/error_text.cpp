// Error text and GetLastErrorText. The text is process-wide, so one thread
// can fetch the message of another thread's failure, and no fetch may see a
// mix of two messages. No lock guards it, since a thread can be ended
// anywhere (even by TerminateThread) and must not leave anything taken:
// each writer publishes a whole message in a slot of its own, and a reader
// copies the newest one and checks that no writer touched it meanwhile.
// Tickets and sequences are 64-bit and never wrap (2^64 messages would take
// centuries), so they compare as plain numbers; on i686 their atomics are
// cmpxchg8b and x87 loads, inline, with no runtime library behind them.
// Everything here is zero-initialised static storage: nothing allocates and
// nothing runs at load.
#include "channel/error_text.h"
#include "kob/block.h"
#include "KOBDrv32.h"
#include "kob_version.h"
#include "log/call_log.h"

#include <string.h>

static_assert(__atomic_always_lock_free(sizeof(uint64_t), 0),
              "64-bit atomics must be lock-free instructions: the DLL imports no atomic library");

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
    alignas(8) uint64_t seq;
    uint32_t check;
    char text[KOB_ERROR_TEXT_BYTES];
};

static text_slot slots[SLOT_COUNT];
alignas(8) static uint64_t last_ticket;   // tickets handed out; 0 is never one
alignas(8) static uint64_t newest;        // ticket of the newest whole message; 0: none yet. Only grows.

static uint64_t load(const uint64_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

static text_slot *slot_of(uint64_t ticket)
{
    return &slots[ticket % SLOT_COUNT];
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

// May a new message go into a slot whose sequence is seq, for ticket t?
// - Never written: yes.
// - A whole message: when a newer one has been made the newest. Since the
//   newest only grows, that message can never become the newest again; the
//   newest message itself, and one sealed but not yet made the newest (its
//   writer publishes it next), must stay readable.
// - Last resort, when `reclaim` says slots run short: a slot whose writer
//   has been in it, or sealed it without making it the newest, for
//   RECLAIM_AGE tickets. That writer was most likely ended there (a thread
//   terminated inside the library), and the slot would otherwise be lost for
//   good; one that was merely slow loses its message.
static bool may_take(uint64_t seq, uint64_t t, bool reclaim)
{
    if (seq == 0)
        return true;
    if (seq & 1)
        return reclaim && t - (seq + 1) / 2 >= RECLAIM_AGE;
    uint64_t whole = seq / 2, current = load(&newest);
    return whole < current || (reclaim && whole > current && t - whole >= RECLAIM_AGE);
}

// Claims a slot for a new message; slots of writers taken for dead only
// in the second half of the tries, when the first found no free one. No
// system call is made here, so a thread ended anywhere in this file holds
// nothing but its own slot. NULL when every try failed; the text then stays
// as it was.
static text_slot *claim_slot(uint64_t *ticket)
{
    for (int i = 0; i < WRITE_TRIES; i++) {
        uint64_t t = __atomic_add_fetch(&last_ticket, 1, __ATOMIC_ACQ_REL);
        text_slot *s = slot_of(t);
        uint64_t seq = load(&s->seq);
        // The compare-and-swap takes the slot only if it still holds what
        // may_take judged: a slot taken and sealed meanwhile has a newer
        // sequence (tickets never repeat).
        if (may_take(seq, t, i >= WRITE_TRIES / 2) &&
            __atomic_compare_exchange_n(&s->seq, &seq, 2 * t - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
            __atomic_thread_fence(__ATOMIC_RELEASE);
            *ticket = t;
            return s;
        }
    }
    return NULL;
}

// Whole once sealed; false when the slot was taken over meanwhile.
static bool seal_slot(text_slot *s, uint64_t t)
{
    uint64_t writing = 2 * t - 1;
    return __atomic_compare_exchange_n(&s->seq, &writing, 2 * t, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// Copies src up to and including its NUL, at most max characters, into a
// slot of its own; returns the slot's ticket, 0 when no slot was had.
static uint64_t write_slot(const char *src, size_t max)
{
    // The check value is of the writer's own bytes, not of what the slot
    // holds after the copy: a writer whose slot was taken over meanwhile
    // must not stamp the mix of two messages as whole.
    size_t n = strnlen(src, max);
    uint32_t check = check_of(src, n);
    uint64_t t;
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
static bool copy_whole(uint64_t t, char *out)
{
    const text_slot *s = slot_of(t);
    uint64_t before = load(&s->seq);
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
// back on when the newest message itself cannot be read (a writer taken for
// dead scribbled over it). Each pass tries every whole slot once, newest
// first; writers busy in all of them make it try again.
static uint64_t read_any(char *out)
{
    for (int pass = 0; pass < READ_TRIES; pass++) {
        uint64_t seqs[SLOT_COUNT];
        int n = 0;
        for (int k = 0; k < SLOT_COUNT; k++) {
            uint64_t seq = load(&slots[k].seq);
            if (!seq || (seq & 1))
                continue;
            int at = n++;
            while (at > 0 && seq > seqs[at - 1]) {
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

uint64_t error_text_read(char *out)
{
    for (int i = 0; i < READ_TRIES; i++) {
        uint64_t t = load(&newest);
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
static void publish(uint64_t t)
{
    uint64_t cur = load(&newest);
    while (t > cur && !__atomic_compare_exchange_n(&newest, &cur, t, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

static void write_message(const char *src)
{
    uint64_t t = write_slot(src, KOB_ERROR_TEXT_BYTES - 1);
    if (t)
        publish(t);
}

// The cut of an over-long message is the message itself from now on, but
// only while no newer message has replaced it.
static void replace_if_newest(uint64_t old, const char *text, size_t len)
{
    uint64_t t = write_slot(text, len);
    uint64_t expected = old;
    if (t)
        __atomic_compare_exchange_n(&newest, &expected, t, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

void error_text_set(const char *message)
{
    write_message(message);
}

// Joins the parts into out (size bytes), cut to fit, always NUL-terminated.
// Not snprintf: the C library's formatting would bring 120 KB, allocation
// and locale state into the library, and a thread ended inside it
// (TerminateThread) could leave one of its locks taken.
static void join(char *out, size_t size, const char *const *parts, size_t count)
{
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
        size_t n = strnlen(parts[i], size - 1 - at);
        memcpy(out + at, parts[i], n);
        at += n;
    }
    out[at] = 0;
}

void error_text_set_aborted(const char *function, const char *what)
{
    const char *const parts[] = {"function ", function, " \nCommand aborted, ", what};
    char text[KOB_ERROR_TEXT_BYTES];
    join(text, sizeof text, parts, sizeof parts / sizeof parts[0]);
    write_message(text);
}

void CopyServerMessage(unsigned char *block)
{
    block[KOB_OFF_REPLY_TEXT_LAST] = 0;
    write_message((const char *)block + KOB_OFF_REPLY_TEXT);
}

static int32_t fetch_text(char *buffer)
{
    if (!buffer)
        return 0;
    char text[KOB_ERROR_TEXT_BYTES];
    uint64_t t = error_text_read(text);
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

extern "C" int32_t KOB_CALL GetLastErrorText(char *buffer)
{
    int32_t status = fetch_text(buffer);
    if (call_log_on())
        call_log_text(buffer);
    return status;
}
