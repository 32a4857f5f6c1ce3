// Stand-in server role: the smallest server that keeps per-device state for
// the calls the clients check, counts register and unregister requests, and
// answers one command code late. It handles each request when the request
// signal comes and writes its reply only after the delay, as a slow server
// would, so a late reply lands in whatever the block holds by then. It lets
// a fault be told apart from a fault of the simulator.
#include "stress.h"
#include "channel/block.h"

#include <stdio.h>
#include <string.h>
#include <map>

namespace stress {
namespace {

struct standin {
    unsigned char *block = NULL;
    HANDLE request = NULL, acknowledge = NULL;
    std::map<int32_t, int32_t> q4_position;
    std::map<int64_t, int32_t> nq7_position;
    std::map<int32_t, std::vector<int32_t>> infos;
    long registers = 0, unregisters = 0, answered = 0, delayed = 0;
    int32_t late_code = -1;
    DWORD late_ms = 0;

    int32_t word(unsigned off) const { return kob_block_word(block, off); }
    void set_word(unsigned off, int32_t v) { kob_block_set_word(block, off, v); }

    // Works out the reply to the request as it stands now; returns the
    // result code and fills up to four reply words.
    int32_t handle(int32_t code, int32_t w4, int32_t w8, int32_t *reply, int *replies)
    {
        *replies = 0;
        if (code == KOB_CMD_REGISTER) {
            registers++;
            return 0;
        }
        if (code == KOB_CMD_UNREGISTER) {
            unregisters++;
            return 0;
        }
        if (code == 29) {                       // Q4SetPosition
            q4_position[w4] = w8;
            return 0;
        }
        if (code == 28) {                       // Q4GetPosition
            reply[0] = q4_position[w4];
            *replies = 1;
            return 0;
        }
        if (code >= 88 && code <= 91) {         // NQ7SetPosition, channel 0..3
            nq7_position[(int64_t)w4 * 4 + (code - 88)] = w8;
            return 0;
        }
        if (code >= 84 && code <= 87) {         // NQ7GetPosition
            reply[0] = nq7_position[(int64_t)w4 * 4 + (code - 84)];
            *replies = 1;
            return 0;
        }
        if (code == 7 && infos.count(w4)) {     // GetDeviceInfo
            for (int i = 0; i < 4; i++)
                reply[i] = infos[w4][i];
            *replies = 4;
            return 0;
        }
        if (code == 24) {                       // Q4GetMode
            reply[0] = 0;
            *replies = 1;
            return 0;
        }
        if (code == 2)                          // InitializeKOB
            return 0;
        if (code == 13 || code == 14) {         // raw commands: an echo device
            int32_t out = w4 < 0 ? 0 : (w4 > KOB_RAW_REQUEST_BYTES ? KOB_RAW_REQUEST_BYTES : w4);
            int32_t in = w8 < 0 ? 0 : (w8 > KOB_RAW_REPLY_BYTES ? KOB_RAW_REPLY_BYTES : w8);
            unsigned char echo[KOB_RAW_REPLY_BYTES] = {};
            memcpy(echo, block + KOB_OFF_RAW_REQUEST, (size_t)(out < in ? out : in));
            memcpy(block + KOB_OFF_RAW_REPLY, echo, (size_t)in);
            return 0;
        }
        return 99;
    }

    void serve_one()
    {
        int32_t code = word(KOB_OFF_CODE), w4 = word(KOB_OFF_WORD4), w8 = word(KOB_OFF_WORD8);
        int32_t reply[4];
        int replies = 0;
        int32_t result = handle(code, w4, w8, reply, &replies);
        if (code == late_code) {
            delayed++;
            Sleep(late_ms);
        }
        set_word(KOB_OFF_CODE, result);
        for (int i = 0; i < replies; i++)
            set_word(KOB_OFF_REPLY_WORDS + 4 * i, reply[i]);
        if (result)
            sprintf((char *)block + KOB_OFF_REPLY_TEXT, "unknown command code %ld", (long)code);
        answered++;
        SetEvent(acknowledge);
    }
};

} // namespace

int run_standin(const standin_options &o)
{
    standin s;
    s.late_code = (int32_t)o.delay_code;
    s.late_ms = (DWORD)o.delay_ms;
    if (FILE *f = fopen(o.infos.c_str(), "r")) {
        long d, w[4];
        while (fscanf(f, "%ld %ld %ld %ld %ld", &d, &w[0], &w[1], &w[2], &w[3]) == 5)
            s.infos[(int32_t)d] = {(int32_t)w[0], (int32_t)w[1], (int32_t)w[2], (int32_t)w[3]};
        fclose(f);
    }

    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096,
                                        KOB_NAME_BLOCK);
    HANDLE lock = CreateMutexA(NULL, FALSE, KOB_NAME_LOCK);
    s.request = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_REQUEST);
    s.acknowledge = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_ACKNOWLEDGE);
    HANDLE started = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_STARTED);
    HANDLE stop = CreateEventA(NULL, TRUE, FALSE, STANDIN_STOP);
    if (!mapping || !lock || !s.request || !s.acknowledge || !started || !stop)
        return 2;
    s.block = (unsigned char *)MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    if (!s.block)
        return 2;
    SetEvent(started);

    HANDLE waits[2] = {stop, s.request};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
        s.serve_one();

    if (FILE *f = o.counts.empty() ? NULL : fopen(o.counts.c_str(), "w")) {
        fprintf(f, "registers %ld\nunregisters %ld\nanswered %ld\ndelayed %ld\n", s.registers,
                s.unregisters, s.answered, s.delayed);
        fclose(f);
    }
    UnmapViewOfFile(s.block);
    return 0;
}

} // namespace stress
