// The panel's main window.
#ifndef KOBPANEL_PANEL_H
#define KOBPANEL_PANEL_H

#include <windows.h>

#include "options.h"
#include "win32/library.h"

namespace kobpanel {

// Shows the panel over the loaded library until its window is closed.
// Returns the exit status (EXIT_OK).
int run_panel(HINSTANCE instance, const options &opt, kob::library &lib, int show);

} // namespace kobpanel

#endif
