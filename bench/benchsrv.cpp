// benchsrv: the smallest server that answers every request with success and
// fixed reply words. It stands in for the simulator while that is not built,
// and it keeps its own time per answer in a stats block for the benchmark.
#include "server.h"

#include <windows.h>
#include <string.h>

static int64_t qpc_ns(LARGE_INTEGER freq)
{
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (int64_t)((double)t.QuadPart * 1e9 / (double)freq.QuadPart);
}

int main()
{
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096, KOB_NAME_BLOCK);
    HANDLE lock = CreateMutexA(NULL, FALSE, KOB_NAME_LOCK);
    HANDLE request = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_REQUEST);
    HANDLE ack = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_ACKNOWLEDGE);
    HANDLE stats_map = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                          sizeof(bench_server_stats), BENCH_SERVER_STATS_NAME);
    if (!map || !lock || !request || !ack || !stats_map)
        return 1;
    unsigned char *block = (unsigned char *)MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0);
    bench_server_stats *stats = (bench_server_stats *)MapViewOfFile(stats_map, FILE_MAP_WRITE, 0, 0, 0);
    if (!block || !stats)
        return 1;
    HANDLE started = OpenEventA(EVENT_MODIFY_STATE, FALSE, KOB_NAME_STARTED);
    if (started)
        SetEvent(started);
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    for (;;) {
        if (WaitForSingleObject(request, INFINITE) != WAIT_OBJECT_0)
            return 1;
        int64_t t0 = qpc_ns(freq);
        int32_t code = kob_block_word(block, KOB_OFF_CODE);
        kob_block_set_word(block, KOB_OFF_CODE, 0);
        for (int i = 0; i < KOB_REPLY_WORDS_MAX; i++)
            kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, code + i);
        if (code == 13)
            memset(block + KOB_OFF_RAW_REPLY, 0x42, KOB_RAW_REPLY_BYTES);
        stats->busy_ns += qpc_ns(freq) - t0;
        stats->answers++;
        SetEvent(ack);
    }
}
