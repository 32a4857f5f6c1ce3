// Per call: the library against the bare exchange, both against the same
// server in the same run, interleaved call by call.
#include "kobbench.h"

#include <string.h>

namespace {

// One exported call and the bare exchange that makes the same request.
struct latency_case {
    const char *name;
    bare_request request;
    int32_t device;
    int32_t (*call)(const kob::library &, int32_t device, bare_buffers *);
    const kob::library *lib;   // another library than the run's (the call log's copy), or NULL
};

int32_t call_q4(const kob::library &lib, int32_t device, bare_buffers *b)
{
    return lib.Q4GetPosition(device, &b->words[0]);
}

int32_t call_nq7(const kob::library &lib, int32_t device, bare_buffers *b)
{
    int32_t *w = b->words;
    return lib.NQ7GetAllPositions(device, &w[0], &w[1], &w[2], &w[3]);
}

int32_t call_info(const kob::library &lib, int32_t device, bare_buffers *b)
{
    int32_t *w = b->words;
    return lib.GetAllDeviceInfo(device, &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6], &w[7]);
}

int32_t call_mcommand(const kob::library &lib, int32_t, bare_buffers *b)
{
    return lib.Mcommand(b->command, KOB_RAW_REQUEST_BYTES, b->reply, KOB_RAW_REPLY_BYTES);
}

const kob::export_row &row(const char *name)
{
    return *kob::export_named(name);
}

std::vector<latency_case> latency_cases(const options &o, const kob::library *logged)
{
    std::vector<latency_case> v = {
        {"Q4GetPosition", bare_request_for(row("Q4GetPosition"), o.device), o.device, call_q4, nullptr},
        {"NQ7GetAllPositions", bare_request_for(row("NQ7GetAllPositions"), o.nq7_device),
         o.nq7_device, call_nq7, nullptr},
        {"GetAllDeviceInfo", bare_request_for(row("GetAllDeviceInfo"), o.info_device),
         o.info_device, call_info, nullptr},
        {"Mcommand 120/140",
         bare_request_for(row("Mcommand"), KOB_RAW_REQUEST_BYTES, KOB_RAW_REPLY_BYTES,
                          KOB_RAW_REQUEST_BYTES, KOB_RAW_REPLY_BYTES),
         0, call_mcommand, nullptr},
    };
    // The rows above run with the call log off; these with it on (one line
    // per call into a file), against the same bare exchange.
    if (logged) {
        v.push_back({"Q4GetPosition, call log on", bare_request_for(row("Q4GetPosition"), o.device), o.device, call_q4,
                     logged});
        v.push_back({"Mcommand 120/140, call log on",
                     bare_request_for(row("Mcommand"), KOB_RAW_REQUEST_BYTES, KOB_RAW_REPLY_BYTES,
                                      KOB_RAW_REQUEST_BYTES, KOB_RAW_REPLY_BYTES),
                     0, call_mcommand, logged});
    }
    return v;
}

double time_one(variant v, const kob::library &lib, const bare_link &l, const latency_case &c,
                bare_buffers *b, int32_t *status)
{
    double t0 = seconds_now();
    if (v == LIBRARY)
        *status = c.call(c.lib ? *c.lib : lib, c.device, b);
    else
        *status = bare_exchange(&l, &c.request, b, v == BARE_ONE_CALL);
    return (seconds_now() - t0) * 1e9;
}

} // namespace

// Each round interleaves the three variants call by call, rotating their
// order, so that whatever else the machine does hits all three alike; a
// round's figure for a variant is the median of its calls in that round.
std::vector<case_result> run_latency(const options &o, const kob::library &lib, const kob::library *logged,
                                     const bare_link &l)
{
    bare_buffers buf;
    memset(buf.command, o.mcommand_byte, sizeof buf.command);
    std::vector<case_result> out;
    for (const latency_case &c : latency_cases(o, logged)) {
        case_result r;
        r.name = c.name;
        int32_t status[VARIANTS] = {};
        std::vector<double> per_round[VARIANTS], ratio, ratio_one_call;
        double sum[VARIANTS] = {};
        long count = 0;
        // Warm-up: first calls pay for page faults and lazy set-up.
        for (int i = 0; i < o.calls; i++)
            time_one((variant)(i % VARIANTS), lib, l, c, &buf, &status[i % VARIANTS]);
        for (int round = 0; round < o.rounds; round++) {
            std::vector<double> calls[VARIANTS];
            for (int i = 0; i < o.calls; i++)
                for (int k = 0; k < VARIANTS; k++) {
                    variant v = (variant)((i + k) % VARIANTS);
                    calls[v].push_back(time_one(v, lib, l, c, &buf, &status[v]));
                }
            double m[VARIANTS];
            count += o.calls;
            for (int v = 0; v < VARIANTS; v++) {
                for (double t : calls[v])
                    sum[v] += t;
                m[v] = percentile(calls[v], 0.5);
                per_round[v].push_back(m[v]);
            }
            ratio.push_back(m[LIBRARY] / m[BARE]);
            ratio_one_call.push_back(m[LIBRARY] / m[BARE_ONE_CALL]);
        }
        for (int v = 0; v < VARIANTS; v++)
            r.time[v] = summarise(per_round[v]);
        r.ratio = summarise(ratio);
        r.ratio_one_call = summarise(ratio_one_call);
        r.lib_status = status[LIBRARY];
        r.bare_status = status[BARE];
        for (int v = 0; v < VARIANTS; v++)
            r.mean[v] = count ? sum[v] / count : 0;
        out.push_back(r);
    }
    return out;
}

// GetLastErrorText makes no exchange; its floor is the plain copy of the
// same bytes (banner and current error text) into the caller's buffer.
case_result run_error_text(const options &o, const kob::library &lib)
{
    unsigned char big[KOB_RAW_REQUEST_BYTES + 1] = {};
    // A refused call leaves a message without any exchange.
    lib.Mcommand(big, KOB_RAW_REQUEST_BYTES + 1, big, 0);
    char text[KOB_ERROR_TEXT_SIZE], copy[KOB_ERROR_TEXT_SIZE];
    lib.GetLastErrorText(text);
    const std::string expected(text);
    const int n = 20000;
    std::vector<double> bare, library, ratio;
    case_result r;
    r.name = "GetLastErrorText";
    r.exchange = false;
    for (int round = 0; round < o.rounds; round++) {
        double t0 = seconds_now();
        for (int i = 0; i < n; i++) {
            size_t len = strlen(expected.c_str());
            memcpy(copy, expected.c_str(), len + 1);
            __asm__ __volatile__("" : : "r"(copy) : "memory");
        }
        double t1 = seconds_now();
        for (int i = 0; i < n; i++)
            r.lib_status = lib.GetLastErrorText(text);
        double t2 = seconds_now();
        bare.push_back((t1 - t0) * 1e9 / n);
        library.push_back((t2 - t1) * 1e9 / n);
        ratio.push_back(library.back() / bare.back());
    }
    r.time[BARE] = r.time[BARE_ONE_CALL] = summarise(bare);
    r.time[LIBRARY] = summarise(library);
    r.ratio = r.ratio_one_call = summarise(ratio);
    r.bare_status = 0;
    r.mean[LIBRARY] = r.time[LIBRARY].median;
    r.mean[BARE] = r.mean[BARE_ONE_CALL] = r.time[BARE].median;
    return r;
}

std::vector<primitive_result> run_primitives(const options &o, const bare_link &l)
{
    HANDLE ev = CreateEventA(NULL, FALSE, FALSE, NULL);
    const int n = 2000;
    std::vector<double> lock_pair, set_wait, signal_wait;
    for (int round = 0; round < o.rounds; round++) {
        double t0 = seconds_now();
        for (int i = 0; i < n; i++) {
            WaitForSingleObject(l.lock, KOB_WAIT_LOCK_MS);
            ReleaseMutex(l.lock);
        }
        double t1 = seconds_now();
        for (int i = 0; i < n; i++) {
            SetEvent(ev);
            WaitForSingleObject(ev, 0);
        }
        double t2 = seconds_now();
        for (int i = 0; i < n; i++)
            SignalObjectAndWait(ev, ev, 0, FALSE);
        double t3 = seconds_now();
        lock_pair.push_back((t1 - t0) * 1e9 / n);
        set_wait.push_back((t2 - t1) * 1e9 / n);
        signal_wait.push_back((t3 - t2) * 1e9 / n);
    }
    CloseHandle(ev);
    return {{"WaitForSingleObject + ReleaseMutex (lock free): two requests", "lock_release", summarise(lock_pair)},
            {"SetEvent + WaitForSingleObject (own event): two requests", "set_wait", summarise(set_wait)},
            {"SignalObjectAndWait (own event, set and taken in one call): one request", "signal_and_wait",
             summarise(signal_wait)}};
}
