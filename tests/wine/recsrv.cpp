// Recording test server. Creates the bus objects the way the real server
// does, announces itself through KOB32Started, then records every request
// block before answering it from the script in the control block
// (recorder.h). Runs until it is ended.
//
// Options, from the first argument or, when there is none (the library
// starts the server with the bare command line "KOBSrv32.EXE"), from the
// environment variable KOBREC_OPTIONS, comma separated:
//   never-start         create everything but never set KOB32Started
//   started-delay=MS    wait MS before setting KOB32Started
//   objects-delay=MS    wait MS before creating the bus objects
//   omit=block|lock|request|ack   leave that object out (repeatable)
#include "recorder.h"
#include "channel/block.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

struct options {
    bool never_start = false;
    DWORD started_delay_ms = 0;
    DWORD objects_delay_ms = 0;
    unsigned omit = 0;
};

struct omit_name { const char *name; unsigned bit; };
const omit_name OMIT_NAMES[] = {
    {"block", REC_OMIT_BLOCK},
    {"lock", REC_OMIT_LOCK},
    {"request", REC_OMIT_REQUEST},
    {"ack", REC_OMIT_ACKNOWLEDGE},
};

void parse_option(options &o, const char *item)
{
    if (strcmp(item, "run") == 0) {
        // the plain run, so that the argument is never empty
    } else if (strcmp(item, "never-start") == 0) {
        o.never_start = true;
    } else if (strncmp(item, "started-delay=", 14) == 0) {
        o.started_delay_ms = (DWORD)strtoul(item + 14, NULL, 10);
    } else if (strncmp(item, "objects-delay=", 14) == 0) {
        o.objects_delay_ms = (DWORD)strtoul(item + 14, NULL, 10);
    } else if (strncmp(item, "omit=", 5) == 0) {
        for (const omit_name &n : OMIT_NAMES)
            if (strcmp(item + 5, n.name) == 0)
                o.omit |= n.bit;
    } else if (*item) {
        fprintf(stderr, "recsrv: unknown option '%s'\n", item);
    }
}

options parse_options(const char *text)
{
    options o;
    char buf[1024];
    snprintf(buf, sizeof buf, "%s", text);
    for (char *item = strtok(buf, ", "); item; item = strtok(NULL, ", "))
        parse_option(o, item);
    return o;
}

const char *option_text(int argc, char **argv)
{
    static char env[1024];
    if (argc > 1)
        return argv[1];
    DWORD n = GetEnvironmentVariableA(REC_OPTIONS_ENV, env, sizeof env);
    return n > 0 && n < sizeof env ? env : "";
}

HANDLE control_lock;
rec_control *control;

void lock_control() { WaitForSingleObject(control_lock, INFINITE); }   // 128 also owns it
void unlock_control() { ReleaseMutex(control_lock); }

bool open_control()
{
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                  sizeof(rec_control), REC_CONTROL_NAME);
    control_lock = CreateMutexA(NULL, FALSE, REC_CONTROL_LOCK);
    if (!m || !control_lock)
        return false;
    control = (rec_control *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    return control != NULL;
}

void record_startup()
{
    STARTUPINFOA si;
    GetStartupInfoA(&si);
    lock_control();
    control->pid = GetCurrentProcessId();
    control->starts++;
    control->startup_flags = si.dwFlags;
    control->startup_show = si.wShowWindow;
    snprintf(control->command_line, sizeof control->command_line, "%s", GetCommandLineA());
    GetCurrentDirectoryA(sizeof control->current_dir, control->current_dir);
    unlock_control();
}

struct bus_objects {
    uint8_t *block = NULL;
    HANDLE lock = NULL, request = NULL, acknowledge = NULL, started = NULL;
};

bool create_objects(bus_objects &b, unsigned omit)
{
    if (!(omit & REC_OMIT_BLOCK)) {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                      REC_BLOCK_SIZE, KOB_NAME_BLOCK);
        b.block = m ? (uint8_t *)MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0) : NULL;
        if (!b.block)
            return false;
    }
    if (!(omit & REC_OMIT_LOCK) && !(b.lock = CreateMutexA(NULL, FALSE, KOB_NAME_LOCK)))
        return false;
    // Both signals auto-reset, as the real server makes them. The library
    // sets the request signal and waits for the acknowledge signal; it does
    // not clear that one before a request: an acknowledgement still owed
    // from a call that gave up is waited for by the next exchange, and the
    // signal is cleared only when the library gives such a reply up.
    if (!(omit & REC_OMIT_REQUEST) &&
        !(b.request = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_REQUEST)))
        return false;
    if (!(omit & REC_OMIT_ACKNOWLEDGE) &&
        !(b.acknowledge = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_ACKNOWLEDGE)))
        return false;
    return true;
}

// Opens the started signal the library created before starting this
// program, or creates it when the server was started by hand; either way
// the handle stays open for the life of the server.
bool announce(bus_objects &b, const options &o)
{
    b.started = OpenEventA(EVENT_ALL_ACCESS, FALSE, KOB_NAME_STARTED);
    if (!b.started)
        b.started = CreateEventA(NULL, FALSE, FALSE, KOB_NAME_STARTED);
    if (!b.started)
        return false;
    if (o.never_start)
        return true;
    Sleep(o.started_delay_ms);
    SetEvent(b.started);
    lock_control();
    control->started_set = 1;
    unlock_control();
    return true;
}

// Records the request as it stands and takes the next answer of the script.
rec_answer take_request(const uint8_t *block)
{
    rec_answer a;
    lock_control();
    if (control->record_count < REC_MAX_RECORDS) {
        uint8_t *to = control->records[control->record_count];
        if (block)
            memcpy(to, block, REC_RECORD_BYTES);
        else
            memset(to, 0, REC_RECORD_BYTES);
    }
    control->record_count++;
    control->taken++;
    if (control->script_count > 0) {
        a = control->script[control->script_head % REC_MAX_SCRIPT];
        control->script_head++;
        control->script_count--;
    } else {
        a = control->fallback;
    }
    unlock_control();
    return a;
}

void write_reply(uint8_t *block, const rec_answer &a)
{
    kob_block_set_word(block, KOB_OFF_CODE, a.result);
    if (a.flags & REC_SET_WORDS)
        for (unsigned i = 0; i < KOB_REPLY_WORDS_MAX; i++)
            kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, a.words[i]);
    if (a.flags & REC_SET_TEXT) {
        size_t n = strnlen(a.text, REC_TEXT_BYTES - 1);
        memcpy(block + KOB_OFF_REPLY_TEXT, a.text, n);
        block[KOB_OFF_REPLY_TEXT + n] = 0;
    }
    if (a.flags & REC_SET_RAW)
        memcpy(block + KOB_OFF_REPLY_TEXT, a.text,
               a.raw_len < (uint32_t)REC_TEXT_BYTES ? a.raw_len : (uint32_t)REC_TEXT_BYTES);
}

void serve(bus_objects &b)
{
    if (!b.request)
        Sleep(INFINITE);   // nothing can ever reach this server
    for (;;) {
        if (WaitForSingleObject(b.request, INFINITE) != WAIT_OBJECT_0)
            return;
        rec_answer a = take_request(b.block);
        if (a.delay_ms)
            Sleep(a.delay_ms);
        if (a.flags & REC_NO_ANSWER) {
            lock_control();
            control->dropped++;
            unlock_control();
            continue;
        }
        if (b.block)
            write_reply(b.block, a);
        if (b.acknowledge)
            SetEvent(b.acknowledge);
        lock_control();
        control->answered++;
        unlock_control();
    }
}

} // namespace

int main(int argc, char **argv)
{
    options o = parse_options(option_text(argc, argv));
    if (!open_control()) {
        fprintf(stderr, "recsrv: no control block\n");
        return 2;
    }
    record_startup();
    bus_objects b;
    Sleep(o.objects_delay_ms);
    if (!create_objects(b, o.omit)) {
        fprintf(stderr, "recsrv: cannot create the bus objects (%lu)\n", GetLastError());
        return 3;
    }
    lock_control();
    control->objects_ready = 1;
    unlock_control();
    if (!announce(b, o)) {
        fprintf(stderr, "recsrv: no started signal\n");
        return 4;
    }
    serve(b);
    return 0;
}
