// Message boxes the library shows while it loads, watched from a thread of
// the test program: each box found by title is read and dismissed, so that
// a load a box would block goes on.
#ifndef KOB_TEST_BOX_WATCH_H
#define KOB_TEST_BOX_WATCH_H

#include <string>
#include <vector>

namespace harness {

// One box: its title, its text with "\r\n" turned into "\n", and
// kob::now_ms() when it was found.
struct box_seen {
    std::string title, text;
    double found_ms = 0;
};

// Starts the watcher (running before the call returns) for boxes with
// these titles, also those of other processes on the same desktop.
void box_watch_start(const std::vector<std::string> &titles);
// Stops it and returns the boxes seen since the start.
std::vector<box_seen> box_watch_stop();

// A display for real message boxes (Xvfb); without one MessageBoxA returns
// at once and box checks are meaningless.
bool have_display();

} // namespace harness

#endif
