// Error text and GetLastErrorText. The text is process-wide, so one thread
// can fetch the message of another thread's failure; a small spin lock
// keeps every writer and the reader whole, so no fetch ever sees a mix of
// two messages. Nothing here allocates or needs initialising at load.
#include "channel/error_text.h"
#include "channel/block.h"
#include "link/link.h"
#include "os/os.h"
#include "KOBDrv32.h"

#include <string.h>

static char error_text[KOB_ERROR_TEXT_BYTES];
static int error_text_guard;

static const char BANNER[] = "KOBDrv32.DLL version 5.08 \n";
static const char TOO_LONG_MARK[] = "ERR MSG TOO LONG!";

enum {
    BANNER_LEN = sizeof BANNER - 1,       // 27
    RESULT_MAX = 510,                     // characters a fetch appends whole
    CUT_INDEX = 493 - BANNER_LEN          // 466: where an over-long text ends
};

static void guard_enter(void)
{
    while (__atomic_exchange_n(&error_text_guard, 1, __ATOMIC_ACQUIRE))
        os_yield();
}

static void guard_leave(void)
{
    __atomic_store_n(&error_text_guard, 0, __ATOMIC_RELEASE);
}

// Copies src up to and including its NUL, never past the error text's end.
static void copy_in(const char *src)
{
    size_t n = strnlen(src, KOB_ERROR_TEXT_BYTES - 1);
    memcpy(error_text, src, n);
    error_text[n] = 0;
}

void error_text_set(const char *message)
{
    guard_enter();
    copy_in(message);
    guard_leave();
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
    error_text_set(text);
}

void CopyServerMessage(void)
{
    unsigned char *block = link_state.block;
    block[KOB_OFF_REPLY_TEXT_LAST] = 0;
    guard_enter();
    copy_in((const char *)block + KOB_OFF_REPLY_TEXT);
    guard_leave();
}

const char *error_text_raw(void)
{
    return error_text;
}

extern "C" int32_t KOB_CALL GetLastErrorText(char *buffer)
{
    if (!buffer)
        return 0;
    memcpy(buffer, BANNER, sizeof BANNER);
    guard_enter();
    size_t len = strnlen(error_text, KOB_ERROR_TEXT_BYTES - 1);
    if (len + BANNER_LEN <= RESULT_MAX) {
        memcpy(buffer + BANNER_LEN, error_text, len + 1);
    } else {
        // The cut is permanent: the next fetch finds the shortened text.
        error_text[CUT_INDEX] = '\n';
        error_text[CUT_INDEX + 1] = 0;
        memcpy(buffer + BANNER_LEN, error_text, CUT_INDEX + 1);
        memcpy(buffer + BANNER_LEN + CUT_INDEX + 1, TOO_LONG_MARK, sizeof TOO_LONG_MARK);
    }
    guard_leave();
    return 0;
}
