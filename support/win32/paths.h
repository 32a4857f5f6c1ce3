// A file name as a user types it, for the Windows programs that open it.
// Under Wine a user types Unix paths as well as Windows ones: "/work/x.txt",
// "Z:/work/x.txt", "Z:\work\x.txt", "x.txt". A Windows program would take
// "/work/x.txt" for a folder of the current drive, which is the right one
// only while the current folder is on the drive that maps the Unix root.
#ifndef KOB_SUPPORT_WIN32_PATHS_H
#define KOB_SUPPORT_WIN32_PATHS_H

#include <string>

namespace kob {

// The name to open: under Wine, a name that starts with one '/' is a Unix
// path and becomes its DOS name (wine_get_dos_file_name); any other name,
// and every name on Windows, is returned as it is. A Unix path that Wine
// cannot map is returned as it is too (opening it then says why).
std::string user_path(const std::string &name);

} // namespace kob

#endif
