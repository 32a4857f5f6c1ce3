// Whether the panel's server answers, from the outcomes of the panel's own
// calls, and the state line the panel shows when it does not (status_area's
// line with its button). Plain C++, like the rest of the model.
//
// A call that gets no answer (the exchange's own failure) is followed by a
// look at the exchange record (support's exchange_status.h):
//   - the record's server has ended: the server is gone, said at once with
//     the remedy and a button that starts the simulator, which takes over
//     the objects the panel still holds;
//   - otherwise whether it runs cannot be told here (a server of another
//     kind, or ours alive but silent): "no answer from the server" with what
//     to check, once no call at all has been answered for SILENT_MS (a
//     server that answers some calls and not others is slow, not silent:
//     the cells and the live status say which calls fail);
//   - any answer ends the state: the panel reads the bus again.
#ifndef KOBPANEL_SERVER_WATCH_H
#define KOBPANEL_SERVER_WATCH_H

#include <stdint.h>

#include <string>
#include <vector>

#include "exchange_status.h"
#include "model.h"

namespace kobpanel {

// Did the call get no answer at all: the exchange's own failure (128, 258,
// -1, 1000100), or InitializeKOB's missing acknowledgement (1000101)?
bool got_no_answer(const outcome &o);

// The state line: hidden, or a text and a button ("" for none).
struct state_line {
    bool shown = false;
    std::string text;
    std::string button;
    bool operator==(const state_line &o) const { return shown == o.shown && text == o.text && button == o.button; }
};

// The label of the button that starts the simulator.
extern const char START_BUTTON[];

class server_watch {
public:
    // How long no call may be answered before a server whose state cannot
    // be told is said not to answer; how long a simulator started from the
    // line may take to answer before the line offers the start again.
    static const double SILENT_MS;
    static const double START_WAIT_MS;

    enum change {
        UNCHANGED,
        CHANGED,    // the line is to be shown anew (or hidden: never without an answer)
        RECOVERED   // the server answers again after the line was shown: hide it, read the bus again
    };

    // The calls of one job (a scan, a polling pass, a Set), in order, came
    // back at now_ms. after: the exchange record as read right after them;
    // it matters only when one of them got no answer.
    change note(const std::vector<outcome> &calls, const kob::channel_status &after, double now_ms);
    // The line's button started the simulator as process pid.
    change started(uint32_t pid, double now_ms);
    // The start failed before a process ran; why says what the system said.
    change start_failed(const std::string &why);
    // The process started from the line ended with that exit code before
    // the server answered. 0 is no failure: a simulator started with pipes
    // for its standard handles serves from a copy of itself and exits 0.
    change start_ended(uint32_t pid, uint32_t exit_code);
    // The passing of time: when a started simulator has not answered within
    // START_WAIT_MS, the line says so and offers the start again.
    change tick(double now_ms);

    const state_line &line() const { return line_; }
    // A simulator started from the line is awaited.
    bool starting() const { return starting_; }
    uint32_t started_pid() const { return started_pid_; }

private:
    change show(const state_line &l);
    state_line verdict() const;

    double silent_since_ms_ = -1;   // when the first call without an answer since the last answer came back, -1: none
    bool silent_ = false;           // no answer for SILENT_MS
    kob::channel_status channel_;   // as read after the last call without an answer
    int32_t status_ = 0;            // that call's status
    bool starting_ = false;
    uint32_t started_pid_ = 0;
    double started_ms_ = 0;
    std::string start_problem_;     // why the last start did not take over
    state_line line_;
};

} // namespace kobpanel

#endif
