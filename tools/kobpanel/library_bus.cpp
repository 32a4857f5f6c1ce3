// The model's bus over the library (library_bus.h).
#include "library_bus.h"

#include "win32/process.h"

namespace kobpanel {

// Turns one library call into an outcome that stands on its own: status, results, time taken,
// error text and the clock time at its end.
std::string local_clock_text()
{
    SYSTEMTIME st;
    GetLocalTime(&st);
    return clock_text(st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
}

outcome library_bus::perform(const call &c)
{
    outcome o;
    o.c = c;
    kob::export_numbers n;
    n.values[0] = c.values[0];
    n.values[1] = c.values[1];
    n.channel = c.channel;
    n.command = c.command;
    double start = kob::now_ms();
    kob::export_result got = kob::call_with_numbers(lib_, *c.row, n);
    // Taken before the error text is fetched, so that the second library call does not count as
    // part of this one's time.
    o.duration_ms = kob::now_ms() - start;
    o.status = got.status;
    for (int i = 0; i < 8; i++)
        o.out[i] = got.out[i];
    if (o.status == KOB_OK)
        o.reply = got.reply;
    if (o.status != KOB_OK) {
        char error[KOB_ERROR_TEXT_SIZE] = {};
        lib_.GetLastErrorText(error);
        // Ends the text even if the library filled the whole buffer.
        error[sizeof error - 1] = 0;
        o.message = message_of(error);
    }
    o.when = local_clock_text();
    return o;
}

} // namespace kobpanel
