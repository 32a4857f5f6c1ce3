// The call log's file (log_file.h).
#include "log/log_file.h"
#include "os/os.h"
#include "kob/call_log.h"

#include <string.h>

// A file the log writes or has written: its handle and its shared end.
// Writers count themselves in while they use it, so that one put aside is
// closed only once nobody writes through it (a writer ended inside a
// write keeps its file open for good: one handle lost, never one closed
// under a writer).
enum target_state : uint32_t { TARGET_FREE, TARGET_TAKEN, TARGET_ASIDE };

struct log_target {
    uint32_t state;
    uint32_t writers;
    os_handle file;
    os_handle mapping;       // NULL: the end is this process's own (no shared memory could be had)
    log_shared *shared;
    log_shared own;
};

enum { TARGETS_MAX = 8 };

static char log_path[KOB_LOG_PATH_MAX];
static char rotated_path[KOB_LOG_PATH_MAX + sizeof KOB_LOG_ROTATED_SUFFIX];
static log_target targets[TARGETS_MAX];
static log_target *current_target;   // NULL: off
static uint32_t switching;           // one thread of the process moves to another file at a time

static log_target *current(void)
{
    return __atomic_load_n(&current_target, __ATOMIC_SEQ_CST);
}

static uint64_t end_of(log_target *t)
{
    return __atomic_load_n(&t->shared->end, __ATOMIC_SEQ_CST) - 1;
}

static bool upper_is(char c, char upper)
{
    return c == upper || c == upper + ('a' - 'A');
}

bool log_file_names_device(const char *path)
{
    // \\.\ (or //./) opens a device or a pipe by its own name; \\?\ is a
    // file path only when a drive or UNC\ follows.
    size_t len = strlen(path);
    bool sep0 = len >= 4 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
    if (sep0 && (path[2] == '.' || path[2] == '?') && (path[3] == '\\' || path[3] == '/')) {
        const char *rest = path + 4;
        bool drive = rest[0] && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/');
        bool unc = upper_is(rest[0], 'U') && upper_is(rest[1], 'N') && upper_is(rest[2], 'C') && rest[3] == '\\';
        if (path[2] == '.' || !(drive || unc))
            return true;
    }
    const char *name = path;
    for (const char *p = path; *p; p++)
        if (*p == '\\' || *p == '/' || (*p == ':' && p == path + 1))
            name = p + 1;
    // The device is opened whatever follows its name: an extension, and
    // blanks or dots before it.
    size_t n = 0;
    while (name[n] && name[n] != '.')
        n++;
    while (n > 0 && (name[n - 1] == ' ' || name[n - 1] == '.'))
        n--;
    static const char *const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *f : fixed) {
        size_t k = strlen(f);
        bool same = n == k;
        for (size_t i = 0; same && i < k; i++)
            same = upper_is(name[i], f[i]) || name[i] == f[i];
        if (same)
            return true;
    }
    // COM0..9 and LPT0..9, also with the superscript digits of the ANSI
    // code page (0xB9, 0xB2, 0xB3).
    if (n == 4 && ((upper_is(name[0], 'C') && upper_is(name[1], 'O') && upper_is(name[2], 'M')) ||
                   (upper_is(name[0], 'L') && upper_is(name[1], 'P') && upper_is(name[2], 'T')))) {
        unsigned char d = (unsigned char)name[3];
        return (d >= '0' && d <= '9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

bool log_file_name(const char *pattern, uint32_t pid, char *out, size_t size)
{
    // set KOBDRV_LOG="C:\logs\app.log" in cmd.exe keeps the quotes in the
    // value; no file name has one, so a pair around the name is dropped.
    size_t len = strlen(pattern);
    const char *end = pattern + len;
    if (len >= 2 && pattern[0] == '"' && pattern[len - 1] == '"') {
        pattern++;
        end--;
    }
    size_t at = 0;
    for (const char *p = pattern; p < end; p++) {
        char digits[10];
        size_t n = 0;
        if (p[0] == '%' && p[1] == 'p') {
            uint32_t v = pid;
            do {
                digits[n++] = (char)('0' + v % 10);
                v /= 10;
            } while (v);
            p++;
        }
        size_t need = n ? n : 1;
        if (at + need >= size)
            return false;
        if (n) {
            for (size_t i = 0; i < n; i++)
                out[at++] = digits[n - 1 - i];
        } else {
            out[at++] = *p;
        }
    }
    out[at] = 0;
    return at > 0;
}

static void shared_name(const os_file_id &id, char *out);

// Another process writes this file as its log now: the file's shared
// memory exists.
static bool being_written(os_handle h)
{
    os_file_id id;
    if (!os_file_identity(h, &id))
        return false;
    char name[sizeof KOB_LOG_SHARED_PREFIX + 3 * 9];
    shared_name(id, name);
    bool created = false;
    os_handle m = os_create_mapping(name, sizeof(log_shared), &created);
    if (!m)
        return false;
    os_close(m);
    return !created;
}

// A file that has content is the log's only when it begins with the log's
// first bytes; an empty one is the log's to begin. A new log's first line
// can land after a later one (each writer has its own place), so for a
// moment the file begins with NUL bytes: such a file is the log's while
// another process writes it, never otherwise.
static bool is_log_file(os_handle h, uint64_t size)
{
    if (size == 0)
        return true;
    char head[sizeof KOB_LOG_HEAD - 1];
    size_t n = os_file_read_head(h, head, sizeof head);
    if (n == sizeof head && memcmp(head, KOB_LOG_HEAD, sizeof head) == 0)
        return true;
    return n > 0 && head[0] == 0 && being_written(h);
}

// Opens the file of the log's name, if it is a regular file and the log's
// (or new); NULL otherwise. *size receives its size.
static os_handle open_log(uint64_t *size)
{
    if (log_file_names_device(log_path) || os_path_kind_of(log_path) == OS_PATH_OTHER)
        return NULL;
    os_handle h = os_file_open_shared(log_path);
    if (!h)
        return NULL;
    // Nobody else has this handle yet: it can be closed.
    if (!os_file_is_disk(h) || !os_file_size(h, size) || !is_log_file(h, *size)) {
        os_close(h);
        return NULL;
    }
    return h;
}

static bool same_file(os_handle a, os_handle b)
{
    os_file_id x, y;
    // A handle whose identity cannot be had counts as the same file: then
    // it is renamed rather than followed.
    if (!os_file_identity(a, &x) || !os_file_identity(b, &y))
        return true;
    return x.volume == y.volume && x.high == y.high && x.low == y.low;
}

// "KOB32Log.<volume>.<index high>.<index low>", in hex.
static void shared_name(const os_file_id &id, char *out)
{
    static const char HEX[] = "0123456789abcdef";
    memcpy(out, KOB_LOG_SHARED_PREFIX, sizeof KOB_LOG_SHARED_PREFIX - 1);
    size_t at = sizeof KOB_LOG_SHARED_PREFIX - 1;
    const uint32_t parts[] = {id.volume, id.high, id.low};
    for (int k = 0; k < 3; k++) {
        if (k)
            out[at++] = '.';
        for (int shift = 28; shift >= 0; shift -= 4)
            out[at++] = HEX[(parts[k] >> shift) & 15];
    }
    out[at] = 0;
}

// Closes what a target holds and frees its slot.
static void release(log_target *t)
{
    if (t->mapping) {
        os_unmap_view((void *)t->shared);
        os_close(t->mapping);
    }
    os_close(t->file);
    t->file = t->mapping = NULL;
    t->shared = NULL;
    __atomic_store_n(&t->state, (uint32_t)TARGET_FREE, __ATOMIC_SEQ_CST);
}

// Frees the targets put aside that nobody writes through any more. Run by
// the one thread that switches files (or at unload).
static void reclaim(void)
{
    for (log_target &t : targets)
        if (__atomic_load_n(&t.state, __ATOMIC_SEQ_CST) == TARGET_ASIDE &&
            __atomic_load_n(&t.writers, __ATOMIC_SEQ_CST) == 0)
            release(&t);
}

// A target for an opened file: its shared end, begun at its size (unless
// another process began it). NULL when no slot is free (h is then closed:
// nobody else has it).
static log_target *make_target(os_handle h, uint64_t size)
{
    log_target *t = NULL;
    for (log_target &slot : targets) {
        uint32_t free_state = TARGET_FREE;
        if (__atomic_compare_exchange_n(&slot.state, &free_state, (uint32_t)TARGET_TAKEN, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            t = &slot;
            break;
        }
    }
    if (!t) {
        os_close(h);
        return NULL;
    }
    t->writers = 0;
    t->file = h;
    t->mapping = NULL;
    memset(&t->own, 0, sizeof t->own);
    t->shared = &t->own;
    os_file_id id;
    if (os_file_identity(h, &id)) {
        char name[sizeof KOB_LOG_SHARED_PREFIX + 3 * 9];
        shared_name(id, name);
        bool created = false;
        t->mapping = os_create_mapping(name, sizeof(log_shared), &created);
        void *view = os_map_view(t->mapping);
        if (view) {
            t->shared = (log_shared *)view;
        } else if (t->mapping) {
            os_close(t->mapping);
            t->mapping = NULL;
        }
    }
    // An end nobody has begun is begun at the file's size as it is now that
    // this process holds the shared memory: the size taken at the open is
    // stale when another process wrote and ended in between (its shared
    // end went with it), and its lines would be overwritten. Nobody writes
    // before an end is begun, so the size cannot move from here to the swap.
    uint64_t unknown = 0;
    if (__atomic_load_n(&t->shared->end, __ATOMIC_SEQ_CST) == unknown)
        os_file_size(h, &size);
    __atomic_compare_exchange_n(&t->shared->end, &unknown, size + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return t;
}

// Writes now go to next (NULL: the log is off); old is put aside.
static void switch_to(log_target *old, log_target *next)
{
    __atomic_store_n(&current_target, next, __ATOMIC_SEQ_CST);
    if (old)
        __atomic_store_n(&old->state, (uint32_t)TARGET_ASIDE, __ATOMIC_SEQ_CST);
    reclaim();
}

// The log goes off, when t is still its file.
static void turn_off(log_target *t)
{
    log_target *expected = t;
    if (__atomic_compare_exchange_n(&current_target, &expected, (log_target *)NULL, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        __atomic_store_n(&t->state, (uint32_t)TARGET_ASIDE, __ATOMIC_SEQ_CST);
}

bool log_file_open(void)
{
    char pattern[KOB_LOG_PATH_MAX];
    if (!os_env(KOB_LOG_ENV, pattern, sizeof pattern))
        return false;
    if (!log_file_name(pattern, os_process_id(), log_path, sizeof log_path))
        return false;
    size_t n = strlen(log_path);
    memcpy(rotated_path, log_path, n);
    memcpy(rotated_path + n, KOB_LOG_ROTATED_SUFFIX, sizeof KOB_LOG_ROTATED_SUFFIX);
    uint64_t size = 0;
    os_handle h = open_log(&size);
    log_target *t = h ? make_target(h, size) : NULL;
    if (!t)
        return false;
    switch_to(NULL, t);
    return true;
}

bool log_file_on(void)
{
    return current() != NULL;
}

// Called by a writer of t that found it past its limit. One thread of the
// process at a time looks at the file of the log's name:
//   - it is another file than t (another process rotated t, or the file
//     was replaced by another log): writes move on to it;
//   - it is t, and this process wins t's rotation (a compare-and-swap on
//     the file's shared memory, so one winner of all processes): t is
//     renamed to FILE.1 and a new file begun;
//   - it is t, and the rotation was won elsewhere: t goes on taking lines
//     (up to the slack) until the new file is there.
static void rotate_if_due(log_target *t)
{
    uint32_t idle = 0;
    if (!__atomic_compare_exchange_n(&switching, &idle, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return;
    uint64_t size = 0;
    os_handle named = current() == t ? open_log(&size) : NULL;
    if (current() != t) {
        // Another thread of this process switched meanwhile.
    } else if (!named) {
        turn_off(t);   // the name no longer leads to a file of the log's
    } else if (!same_file(named, t->file)) {
        log_target *next = make_target(named, size);
        named = NULL;
        if (next)
            switch_to(t, next);
        else
            turn_off(t);
    } else {
        os_close(named);
        named = NULL;
        uint32_t not_yet = 0;
        if (__atomic_compare_exchange_n(&t->shared->rotated, &not_yet, 1u, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST)) {
            os_handle fresh = os_file_rename(log_path, rotated_path) ? open_log(&size) : NULL;
            log_target *next = fresh ? make_target(fresh, size) : NULL;
            if (next)
                switch_to(t, next);
            else
                turn_off(t);
        }
    }
    if (named)
        os_close(named);
    __atomic_store_n(&switching, 0u, __ATOMIC_SEQ_CST);
}

// Counts a writer in on the file now written, and returns it (NULL: off).
// One put aside meanwhile is seen by the second look, and the writer moves
// on to the new one.
static log_target *enter(void)
{
    for (;;) {
        log_target *t = current();
        if (!t)
            return NULL;
        __atomic_add_fetch(&t->writers, 1u, __ATOMIC_SEQ_CST);
        if (current() == t)
            return t;
        __atomic_sub_fetch(&t->writers, 1u, __ATOMIC_SEQ_CST);
    }
}

static void leave(log_target *t)
{
    __atomic_sub_fetch(&t->writers, 1u, __ATOMIC_SEQ_CST);
}

void log_file_write(const char *line, size_t n)
{
    const uint64_t full = (uint64_t)KOB_LOG_FILE_MAX + KOB_LOG_FILE_SLACK;
    // A second try only after a switch to another file.
    for (int attempt = 0; attempt < 2; attempt++) {
        log_target *t = enter();
        if (!t)
            return;
        uint64_t end = end_of(t);
        if (end + n > KOB_LOG_FILE_MAX) {
            // Past the slack the file is full and nobody has rotated it
            // (its rotator may have ended inside the rotation): the line is
            // dropped.
            if (end <= full)
                rotate_if_due(t);
            if (current() != t) {
                leave(t);
                continue;
            }
            if (end > full) {
                leave(t);
                return;
            }
        }
        uint64_t at = __atomic_fetch_add(&t->shared->end, (uint64_t)n, __ATOMIC_SEQ_CST) - 1;
        if (!os_file_write_at(t->file, line, n, at))
            turn_off(t);
        leave(t);
        return;
    }
}

void log_file_close(void)
{
    __atomic_store_n(&current_target, (log_target *)NULL, __ATOMIC_SEQ_CST);
    for (log_target &t : targets)
        if (__atomic_load_n(&t.state, __ATOMIC_SEQ_CST) != TARGET_FREE)
            release(&t);
    switching = 0;
    log_path[0] = rotated_path[0] = 0;
}
