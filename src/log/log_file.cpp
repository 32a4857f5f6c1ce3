// The call log's file (log_file.h).
#include "log/log_file.h"
#include "os/os.h"
#include "kob/call_log.h"

#include <string.h>

enum { RETIRED_MAX = 32 };

static char log_path[KOB_LOG_PATH_MAX];
static char rotated_path[KOB_LOG_PATH_MAX + sizeof KOB_LOG_ROTATED_SUFFIX];
static os_handle log_handle;                   // NULL: off
alignas(8) static uint64_t log_size;           // bytes in the file, as this process counts them
static uint32_t rotating;                      // 1 while one thread rotates
// Handles no longer written to, closed at unload: one left by a rotation,
// or by a write that failed. Beyond RETIRED_MAX they are left to the end of
// the process.
static os_handle retired[RETIRED_MAX];
static uint32_t retired_count;

static os_handle current(void)
{
    return __atomic_load_n(&log_handle, __ATOMIC_ACQUIRE);
}

static void retire(os_handle h)
{
    uint32_t k = __atomic_fetch_add(&retired_count, 1, __ATOMIC_ACQ_REL);
    if (k < RETIRED_MAX)
        __atomic_store_n(&retired[k], h, __ATOMIC_RELEASE);
}

// The log goes off: h, if it is still the file, is put aside.
static void turn_off(os_handle h)
{
    os_handle expected = h;
    if (__atomic_compare_exchange_n(&log_handle, &expected, (os_handle)NULL, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        retire(h);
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
    size_t at = 0;
    for (const char *p = pattern; *p; p++) {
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

// A file that has content is the log's only when it begins with the log's
// first bytes; an empty one is the log's to begin.
static bool is_log_file(os_handle h, uint64_t size)
{
    if (size == 0)
        return true;
    char head[sizeof KOB_LOG_HEAD - 1];
    return os_file_read_head(h, head, sizeof head) == sizeof head && memcmp(head, KOB_LOG_HEAD, sizeof head) == 0;
}

// Opens the file of log_path, if it is a regular file and the log's (or
// new); NULL otherwise. *size receives its size.
static os_handle open_log(uint64_t *size)
{
    if (log_file_names_device(log_path) || os_path_kind_of(log_path) == OS_PATH_OTHER)
        return NULL;
    os_handle h = os_file_open_append(log_path);
    if (!h)
        return NULL;
    // Nobody else has this handle yet: it can be closed.
    if (!os_file_is_disk(h) || !os_file_size(h, size) || !is_log_file(h, *size)) {
        os_close(h);
        return NULL;
    }
    return h;
}

static void rotate(void);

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
    if (!h)
        return false;
    __atomic_store_n(&log_size, size, __ATOMIC_RELEASE);
    __atomic_store_n(&log_handle, h, __ATOMIC_RELEASE);
    if (size >= KOB_LOG_FILE_MAX)
        rotate();
    return current() != NULL;
}

bool log_file_on(void)
{
    return current() != NULL;
}

// A new file takes over: its size first, then its handle, so that a line
// counted against the old size and written to the new file is counted too
// much rather than too little.
static void take_over(os_handle old, os_handle next, uint64_t size)
{
    __atomic_store_n(&log_size, size, __ATOMIC_RELEASE);
    __atomic_store_n(&log_handle, next, __ATOMIC_RELEASE);
    retire(old);
}

// Run by the one thread that won the rotation. Another process that shares
// the file (a name without %p) may have rotated it already: the file of
// the log's name is then another one, and this process moves on to it,
// unless that one is past the limit too.
static void rotate(void)
{
    os_handle old = current();
    if (!old)
        return;
    // The file now of the log's name, checked to be the log's (or made new).
    uint64_t size = 0;
    os_handle named = open_log(&size);
    if (!named) {
        turn_off(old);
        return;
    }
    os_file_id a, b;
    bool moved = os_file_identity(old, &a) && os_file_identity(named, &b) &&
                 (a.volume != b.volume || a.high != b.high || a.low != b.low);
    if (moved && size < KOB_LOG_FILE_MAX) {
        take_over(old, named, size);
        return;
    }
    os_close(named);   // nobody else has this handle
    os_handle next = os_file_rename(log_path, rotated_path) ? open_log(&size) : NULL;
    if (!next) {
        turn_off(old);
        return;
    }
    take_over(old, next, size);
}

static void rotate_if_due(void)
{
    uint32_t idle = 0;
    if (!__atomic_compare_exchange_n(&rotating, &idle, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return;   // another thread rotates
    // It may have rotated just now: the new file's size was stored first.
    if (__atomic_load_n(&log_size, __ATOMIC_ACQUIRE) > KOB_LOG_FILE_MAX)
        rotate();
    __atomic_store_n(&rotating, 0u, __ATOMIC_RELEASE);
}

void log_file_write(const char *line, size_t n)
{
    os_handle h = current();
    if (!h)
        return;
    uint64_t size = __atomic_add_fetch(&log_size, (uint64_t)n, __ATOMIC_ACQ_REL);
    if (size > KOB_LOG_FILE_MAX) {
        rotate_if_due();
        os_handle now = current();
        if (now != h) {
            h = now;   // a new file: this line is in its count too
            size = __atomic_add_fetch(&log_size, (uint64_t)n, __ATOMIC_ACQ_REL);
        }
        // A rotation still running (or a thread ended inside one): past the
        // slack the line is dropped, so that the file stays bounded.
        if (!h || size > (uint64_t)KOB_LOG_FILE_MAX + KOB_LOG_FILE_SLACK)
            return;
    }
    if (!os_file_write(h, line, n))
        turn_off(h);
}

void log_file_close(void)
{
    os_handle h = __atomic_exchange_n(&log_handle, (os_handle)NULL, __ATOMIC_ACQ_REL);
    if (h)
        os_close(h);
    uint32_t k = __atomic_load_n(&retired_count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < k && i < RETIRED_MAX; i++) {
        os_close(retired[i]);
        retired[i] = NULL;
    }
    retired_count = 0;
    log_size = 0;
    rotating = 0;
    log_path[0] = rotated_path[0] = 0;
}
