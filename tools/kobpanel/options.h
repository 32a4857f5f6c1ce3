// The panel's command line. Plain C++.
#ifndef KOBPANEL_OPTIONS_H
#define KOBPANEL_OPTIONS_H

#include <string>
#include <vector>

namespace kobpanel {

// The exit status of kobpanel.exe.
enum exit_code {
    EXIT_OK = 0,            // the window was closed
    EXIT_NO_WINDOW = 1,     // the window could not be made
    EXIT_BAD_ARGUMENTS = 2, // a bad command line (a box says which)
    EXIT_NO_LIBRARY = 3,    // KOBDrv32.dll missing, not a library for it, or an export missing
    EXIT_NO_SERVER = 4,     // the library's load failed: its server did not start or answer
};

struct options {
    int interval_ms = 100;      // live values
    int settings_ms = 1000;     // the other values and the device's information
    int plot_seconds = 30;
    int width = 0, height = 0;  // 0: the default size
    bool help = false;
    std::string error;          // not empty: the command line was bad
};

options parse_options(const std::vector<std::string> &args);
const char *usage_text();

} // namespace kobpanel

#endif
