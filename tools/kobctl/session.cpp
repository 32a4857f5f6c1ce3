// kobctl's use of the library (session.h).
#include "session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kob/block.h"
#include "sim_names.h"
#include "win32/channel.h"

namespace kobctl {

namespace {

// KOBSIM_OPTIONS reaches only a simulator that this load starts: when a
// server already runs, say that the options are not used.
void note_unused_simulator_options()
{
    const char *options = getenv("KOBSIM_OPTIONS");
    if (!options || !*options)
        return;
    // The simulator holds its running marker while it runs: its presence
    // tells a running simulator from another server.
    HANDLE simulator = OpenMutexA(SYNCHRONIZE, FALSE, kob::SIM_RUNNING_NAME);
    // Looked for only when no simulator was found, so at most one of the two notes is printed.
    HANDLE block = simulator ? NULL : OpenFileMappingA(FILE_MAP_READ, FALSE, KOB_NAME_BLOCK);
    if (simulator)
        fprintf(stderr,
                "kobctl: note: a simulator is already running, so KOBSIM_OPTIONS (%s) is not used;\n"
                "  the options apply to a simulator that kobctl starts: stop the running one first\n"
                "  (KOBSrv32.EXE --stop)\n",
                options);
    else if (block)
        fprintf(stderr,
                "kobctl: note: a bus server is already running, so KOBSIM_OPTIONS (%s) is not used\n",
                options);
    // An open handle keeps a named object alive. Holding on to either one would let a later look
    // find it after its owner has gone.
    if (simulator)
        CloseHandle(simulator);
    if (block)
        CloseHandle(block);
}

} // namespace

std::string library_path()
{
    return kob::program_folder() + kob::library_file_name();
}

session::~session()
{
    if (loaded_)
        kob::unload_library(&lib_);
}

// Both results stick. After a failure, later commands of a batch get the same exit code back at
// once, without a second message or JSON object.
int session::load(const std::string &command, bool json, int line)
{
    if (loaded_)
        return 0;
    if (failed_)
        return failed_;
    // Has to come before the load: a simulator started by the load itself would otherwise be taken
    // for one that was already running.
    note_unused_simulator_options();
    std::string detail;
    kob::load_result r = kob::load_library(kob::library_file_name(), &lib_, &detail);
    if (r == kob::LOAD_OK) {
        loaded_ = true;
        return 0;
    }
    std::string message = kob::load_failure_text(r, detail, "kobctl");
    // The default for every failure not singled out below. An incomplete library changes the error
    // word but keeps the exit code EXIT_NO_LIBRARY.
    const char *error = "library_not_found";
    failed_ = EXIT_NO_LIBRARY;
    if (r == kob::LOAD_REFUSED) {
        error = "server_not_started";
        failed_ = EXIT_NO_SERVER;
    } else if (r == kob::LOAD_INCOMPLETE) {
        error = "library_incomplete";
    }
    fprintf(stderr, "kobctl: %s\n", message.c_str());
    if (json) {
        kobctl::json j = error_json(command, error, message, failed_);
        if (line)
            j["line"] = line;
        printf("%s\n", dump(j).c_str());
    }
    return failed_;
}

// Hands the outcome on unchanged and keeps just the first unanswered status; later ones are
// dropped until server_note sets it back to 0.
kob::outcome session::noting_bus::perform(const kob::call &c)
{
    kob::outcome o = b_.perform(c);
    // InitializeKOB's acknowledge failure is its own status.
    bool silent = kob::exchange_failed(o.status) ||
                  (o.status == KOB_ERR_INIT_NO_ACK && strcmp(c.row->name, "InitializeKOB") == 0);
    if (silent && !failed_status)
        failed_status = o.status;
    return o;
}

std::string session::server_note()
{
    // A note already put into a JSON result goes out here without the comparison with said_, which
    // it would fail because it was recorded there when it was made.
    if (!pending_.empty()) {
        std::string note = pending_;
        pending_.clear();
        return note;
    }
    if (!noting_.failed_status)
        return "";
    std::string note = kob::no_answer_text(kob::read_channel_status(), noting_.failed_status);
    // Cleared before the comparison, so a repeated note is used up as well and the next unanswered
    // call is noted afresh.
    noting_.failed_status = 0;
    if (note == said_)
        return "";
    said_ = note;
    return note;
}

void session::say_server_note()
{
    std::string note = server_note();
    if (!note.empty()) {
        // Standard output is buffered apart from standard error; flushing it first keeps the note
        // after the result it belongs to when both go to one terminal.
        fflush(stdout);
        fprintf(stderr, "kobctl: %s\n", note.c_str());
        fflush(stderr);
    }
}

void session::add_server_note(json &j)
{
    std::string note = server_note();
    if (note.empty())
        return;
    j["server_note"] = note;
    pending_ = note;   // said on standard error as well, after the result
}

sim_result session::control(const std::string &line)
{
    sim_result r;
    r.request = line;
    std::string reply;
    kob::control_status status = control_.request(line, reply);
    if (status != kob::CONTROL_OK) {
        r.outcome = status == kob::CONTROL_NO_SIMULATOR ? SIM_NO_SIMULATOR
                    : status == kob::CONTROL_BUSY       ? SIM_BUSY
                                                        : SIM_NO_ANSWER;
        r.error = control_.error();
        return r;
    }
    kob::control_reply parsed;
    std::string error;
    if (!kob::parse_control_reply(reply, parsed, &error)) {
        // A reply that cannot be parsed ends the connection, so that nothing left over from it is
        // read as the answer to the next request.
        control_.close();
        r.outcome = SIM_NO_ANSWER;
        r.error = error;
        return r;
    }
    // A refusal arrives here too: the outcome stays SIM_REPLY and ok is false, with the
    // simulator's words in error.
    r.ok = parsed.ok;
    r.result = parsed.result;
    r.error = parsed.error;
    return r;
}

} // namespace kobctl
