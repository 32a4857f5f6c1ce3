// Whether the panel's server answers (server_watch.h).
#include "server_watch.h"

namespace kobpanel {

// Keeps the one state line that tells whether the server answers. note() takes the outcomes of
// finished calls, started(), start_failed() and start_ended() the fate of a simulator started from
// the line, and tick() the time. They update the fields, then verdict() builds a line from these
// and show() reports whether it differs from the one kept. An answer is handled in note() itself,
// which clears the line and the wait. All times must come from one clock, as they are subtracted
// from one another.
const char START_BUTTON[] = "Start KOBSrv32.EXE";
const double server_watch::SILENT_MS = 5000;
const double server_watch::START_WAIT_MS = 15000;

namespace {

// Why a simulator started from the line ended, by its exit code.
std::string start_exit_text(uint32_t pid, uint32_t code)
{
    std::string t = "KOBSrv32.EXE (process " + std::to_string(pid) + ") ended with exit code " + std::to_string(code);
    switch (code) {
    case 1:
        return t + ": it refused its options (KOBSIM_OPTIONS included) or its bus file";
    case 2:
        return t + " without taking over: another simulator runs, or the objects belong to another kind of server "
                   "or cannot be created (KOBSrv32.EXE --foreground says which)";
    }
    return t + " without taking over";
}

} // namespace

bool got_no_answer(const outcome &o)
{
    return exchange_failed(o.status) || (is_call_of(o, "InitializeKOB") && o.status == KOB_ERR_INIT_NO_ACK);
}

server_watch::change server_watch::note(const std::vector<outcome> &calls, const kob::channel_status &after,
                                        double now_ms)
{
    if (calls.empty())
        return UNCHANGED;
    bool answered = false;
    for (const outcome &o : calls)
        answered = answered || !got_no_answer(o);
    const outcome &last = calls.back();
    // One answer anywhere in the job ends the silence and the wait for a start, even if later
    // calls failed. If the line was hidden, the code goes on, and an unanswered last call begins a
    // new silence at now_ms.
    if (answered) {
        bool was_shown = line_.shown;
        line_ = state_line();
        silent_since_ms_ = -1;
        silent_ = false;
        starting_ = false;
        start_problem_.clear();
        if (was_shown)
            return RECOVERED;
    }
    if (!got_no_answer(last))
        return UNCHANGED;
    // Only the first failure sets the start: jobs failing at 1000, 4000 and 6000 ms are 0, 3000
    // and 5000 ms into the silence, so silent_ turns true with the third.
    if (silent_since_ms_ < 0)
        silent_since_ms_ = now_ms;
    silent_ = now_ms - silent_since_ms_ >= SILENT_MS;
    channel_ = after;
    status_ = last.status;
    return show(verdict());
}

server_watch::change server_watch::started(uint32_t pid, double now_ms)
{
    starting_ = true;
    started_pid_ = pid;
    started_ms_ = now_ms;
    start_problem_.clear();
    return show(verdict());
}

server_watch::change server_watch::start_failed(const std::string &why)
{
    starting_ = false;
    start_problem_ = "KOBSrv32.EXE could not be started: " + why;
    return show(verdict());
}

server_watch::change server_watch::start_ended(uint32_t pid, uint32_t exit_code)
{
    // Another pid belongs to an earlier start and must not end the present wait.
    if (!starting_ || pid != started_pid_ || exit_code == 0)
        return UNCHANGED;
    starting_ = false;
    start_problem_ = start_exit_text(pid, exit_code);
    return show(verdict());
}

server_watch::change server_watch::tick(double now_ms)
{
    if (!starting_ || now_ms - started_ms_ < START_WAIT_MS)
        return UNCHANGED;
    starting_ = false;
    start_problem_ = "KOBSrv32.EXE (process " + std::to_string(started_pid_) + ") has not answered within " +
                     std::to_string((int)(START_WAIT_MS / 1000)) + " s";
    return show(verdict());
}

server_watch::change server_watch::show(const state_line &l)
{
    if (l == line_)
        return UNCHANGED;
    line_ = l;
    return CHANGED;
}

// The line as the last calls without an answer and the starts left it. Once
// shown it stays until an answer comes.
state_line server_watch::verdict() const
{
    state_line l;
    // channel_ is not cleared by an answer, so this can be out of date; the test of
    // silent_since_ms_ below keeps an old record from showing the line.
    bool gone = channel_.server == kob::CHANNEL_OUR_SERVER_GONE;
    bool shown = starting_ || !start_problem_.empty() ||
                 (silent_since_ms_ >= 0 && (gone || silent_ || line_.shown));
    if (!shown)
        return l;
    l.shown = true;
    // A start under way comes before any older reason and gets no button, so that the line does
    // not offer a second start meanwhile.
    if (starting_) {
        l.text = "KOBSrv32.EXE started (process " + std::to_string(started_pid_) +
                 "): waiting for it to take over\xe2\x80\xa6";
        return l;
    }
    l.text = start_problem_.empty() ? kob::no_answer_text(channel_, status_) : start_problem_;
    if (gone || !start_problem_.empty())
        l.button = START_BUTTON;
    return l;
}

} // namespace kobpanel
