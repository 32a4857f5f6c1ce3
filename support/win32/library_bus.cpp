// The model's bus over the library (library_bus.h).
#include "win32/library_bus.h"

#include "win32/process.h"

namespace kob {

// Turns one model call into one export call and records its outcome: status, out-parameters,
// reply, text, duration and local time. perform copies the call's numbers across and leaves the
// buffers to call_with_numbers.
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
    export_numbers n;
    n.values[0] = c.values[0];
    n.values[1] = c.values[1];
    n.channel = c.channel;
    n.command = c.command;
    double start = now_ms();
    export_result got = call_with_numbers(lib_, *c.row, n);
    o.duration_ms = now_ms() - start;
    o.status = got.status;
    for (int i = 0; i < 8; i++)
        o.out[i] = got.out[i];
    o.reply = got.reply;
    o.text = got.text;
    if (o.status != KOB_OK) {
        char text[KOB_ERROR_TEXT_SIZE] = {};
        // Fetched before any other export call, and outside the measured duration, which was
        // closed above.
        lib_.GetLastErrorText(text);
        text[sizeof text - 1] = 0;
        o.error_text = text;
    }
    o.when = local_clock_text();
    return o;
}

} // namespace kob
