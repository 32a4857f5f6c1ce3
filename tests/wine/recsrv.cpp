// Recording test server on the server skeleton (support/win32/server.h):
// creates the bus objects the way the real server does, announces itself
// through KOB32Started, then records every request block before answering
// it from the script in the control block (recorder.h). Runs until it is
// ended.
//
// Options, from the first argument or, when there is none (the library
// starts the server with the bare command line "KOBSrv32.EXE"), from the
// environment variable KOBREC_OPTIONS, comma separated:
//   never-start         create everything but never set KOB32Started
//   started-delay=MS    wait MS before setting KOB32Started
//   objects-delay=MS    wait MS before creating the bus objects
//   omit=block|lock|request|ack   leave that object out (repeatable)
//   no-record           behave as a server that keeps no exchange record
//   manual-request      create the request signal manual-reset
#include "recorder.h"
#include "kob/block.h"
#include "win32/server.h"

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

struct options {
    bool never_start = false;
    DWORD started_delay_ms = 0;
    kob::server_options server;
};

struct omit_name { const char *name; unsigned bit; };
const omit_name OMIT_NAMES[] = {
    {"block", kob::SERVER_BLOCK},
    {"lock", kob::SERVER_LOCK},
    {"request", kob::SERVER_REQUEST},
    {"ack", kob::SERVER_ACKNOWLEDGE},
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
        o.server.objects_delay_ms = (uint32_t)strtoul(item + 14, NULL, 10);
    } else if (strcmp(item, "no-record") == 0) {
        o.server.keeps_record = false;
    } else if (strcmp(item, "manual-request") == 0) {
        o.server.manual_reset_request = true;
    } else if (strncmp(item, "omit=", 5) == 0) {
        for (const omit_name &n : OMIT_NAMES)
            if (strcmp(item + 5, n.name) == 0)
                o.server.omit |= n.bit;
    } else if (*item) {
        fprintf(stderr, "recsrv: unknown option '%s'\n", item);
    }
}

options parse_options(const char *text)
{
    options o;
    o.server.block_size = REC_BLOCK_SIZE;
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
    control->std_handles = 0;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        control->std_handles += h && h != INVALID_HANDLE_VALUE;
    }
    snprintf(control->command_line, sizeof control->command_line, "%s", GetCommandLineA());
    GetCurrentDirectoryA(sizeof control->current_dir, control->current_dir);
    unlock_control();
}

void set_flag(uint32_t rec_control::*flag)
{
    lock_control();
    control->*flag = 1;
    unlock_control();
}

// Each request is recorded as it stands and answered with the next answer
// of the script (the fallback when the script is empty), after its delay.
class recording_handler : public kob::server_handler {
public:
    kob::server_action handle(uint8_t *block) override
    {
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
            answer_ = control->script[control->script_head % REC_MAX_SCRIPT];
            control->script_head++;
            control->script_count--;
        } else {
            answer_ = control->fallback;
        }
        unlock_control();
        kob::server_action a;
        a.answer = !(answer_.flags & REC_NO_ANSWER);
        a.delay_ms = answer_.delay_ms;
        return a;
    }

    void reply(uint8_t *block) override
    {
        if (!block)
            return;
        kob_block_set_word(block, KOB_OFF_CODE, answer_.result);
        if (answer_.flags & REC_SET_WORDS)
            for (unsigned i = 0; i < KOB_REPLY_WORDS_MAX; i++)
                kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, answer_.words[i]);
        if (answer_.flags & REC_SET_TEXT) {
            size_t n = strnlen(answer_.text, REC_TEXT_BYTES - 1);
            memcpy(block + KOB_OFF_REPLY_TEXT, answer_.text, n);
            block[KOB_OFF_REPLY_TEXT + n] = 0;
        }
        if (answer_.flags & REC_SET_RAW)
            memcpy(block + KOB_OFF_REPLY_TEXT, answer_.text,
                   answer_.raw_len < (uint32_t)REC_TEXT_BYTES ? answer_.raw_len : (uint32_t)REC_TEXT_BYTES);
    }

    void done(const kob::server_action &a) override
    {
        lock_control();
        if (a.answer)
            control->answered++;
        else
            control->dropped++;
        unlock_control();
    }

private:
    rec_answer answer_;
};

} // namespace

int main(int argc, char **argv)
{
    options o = parse_options(option_text(argc, argv));
    if (!open_control()) {
        fprintf(stderr, "recsrv: no control block\n");
        return 2;
    }
    record_startup();
    kob::server_objects objects;
    std::string error;
    if (!kob::server_create(objects, o.server, &error)) {
        fprintf(stderr, "recsrv: %s\n", error.c_str());
        return 3;
    }
    set_flag(&rec_control::objects_ready);
    // The started signal the library created before starting this program
    // is opened (created when the server was started by hand); the handle
    // stays open for the life of the server.
    if (!kob::server_announce(objects, !o.never_start, o.started_delay_ms, &error)) {
        fprintf(stderr, "recsrv: %s\n", error.c_str());
        return 4;
    }
    if (!o.never_start)
        set_flag(&rec_control::started_set);
    recording_handler handler;
    kob::server_serve(objects, handler);
    kob::server_close(objects);
    return 0;
}
