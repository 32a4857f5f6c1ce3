// The library's fixed texts as its callers see them, written down once for
// the tests and tools (independently of the library's own copies, so that a
// changed text shows up as a failing check).
#ifndef KOB_SUPPORT_MESSAGES_H
#define KOB_SUPPORT_MESSAGES_H

#include <string>

#include "kob_version.h"

namespace kob {

// What GetLastErrorText puts before every message.
inline const std::string BANNER = std::string("KOBDrv32.DLL version ") + KOB_VERSION_TEXT + " \n";
inline const std::string MSG_LOCK_TIMEOUT = "Server timeout \nMake sure KOB32Srv has not been closed";
inline const std::string MSG_WAIT = "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT";
inline const std::string MARK_TOO_LONG = "ERR MSG TOO LONG!";

// A call refused before any exchange: what is "sizeout too large",
// "sizein too large" or "channel out of range".
inline std::string msg_aborted(const std::string &function, const std::string &what)
{
    return "function " + function + " \nCommand aborted, " + what;
}

// The two boxes a load can show.
inline const std::string BOX_START_FAILED_TITLE = "KOBDrv32.DLL error";
inline const std::string BOX_START_FAILED_TEXT = "Cannot find KOBSrv32.EXE\nCheck your system directory";
inline const std::string BOX_NO_ANSWER_TITLE = "Server not responding";
inline const std::string BOX_NO_ANSWER_TEXT = "Server didn't load or it's messages are not being received.";

} // namespace kob

#endif
