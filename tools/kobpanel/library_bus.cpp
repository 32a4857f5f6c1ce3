// The model's bus over the library (library_bus.h).
#include "library_bus.h"

#include "win32/process.h"

namespace kobpanel {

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
    const kob::export_row &row = *c.row;
    kob::call_args a;
    a.values[0] = c.values[0];
    a.values[1] = c.values[1];
    a.channel = c.channel;
    for (int i = 0; i < 8; i++)
        a.out[i] = &o.out[i];
    // Room for every element a raw call may touch, whatever its sizes say.
    unsigned char bytes_in[KOB_RAW_REQUEST_MAX] = {};
    int32_t longs_in[KOB_RAW_REQUEST_MAX] = {};
    unsigned char bytes_out[KOB_RAW_REPLY_MAX] = {};
    int32_t longs_out[KOB_RAW_REPLY_MAX] = {};
    char text[KOB_ERROR_TEXT_SIZE] = {};
    for (size_t i = 0; i < c.command.size() && i < KOB_RAW_REQUEST_MAX; i++) {
        bytes_in[i] = (unsigned char)c.command[i];
        longs_in[i] = c.command[i];
    }
    bool bytes = row.kind == kob::KIND_RAW_BYTES;
    a.command = bytes ? (const void *)bytes_in : (const void *)longs_in;
    a.reply = bytes ? (void *)bytes_out : (void *)longs_out;
    a.text = text;

    double start = kob::now_ms();
    o.status = kob::call_export(lib_, row, a);
    o.duration_ms = kob::now_ms() - start;

    if (row.kind == kob::KIND_RAW_BYTES || row.kind == kob::KIND_RAW_ELEMENTS) {
        int32_t n = c.values[1] < 0 ? 0 : c.values[1] > KOB_RAW_REPLY_MAX ? KOB_RAW_REPLY_MAX : c.values[1];
        if (o.status == KOB_OK)
            for (int32_t i = 0; i < n; i++)
                o.reply.push_back(bytes ? bytes_out[i] : longs_out[i]);
    }
    if (o.status != KOB_OK) {
        char error[KOB_ERROR_TEXT_SIZE] = {};
        lib_.GetLastErrorText(error);
        error[sizeof error - 1] = 0;
        o.message = message_of(error);
    }
    o.when = local_clock_text();
    return o;
}

} // namespace kobpanel
