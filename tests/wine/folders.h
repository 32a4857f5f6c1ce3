// Folders and files of the Wine tests: where the built library and the real
// simulator are, temporary folders and copies.
#ifndef KOB_TEST_FOLDERS_H
#define KOB_TEST_FOLDERS_H

#include <string>

namespace harness {

// Path of the built library beside the test program (KOBDrv32.dll or
// KOBDrv64.dll, as the tree builds).
std::string dll_path();
// Path of the real simulator KOBSrv32.exe (built by the 32-bit tree; the
// 64-bit tree uses that one too).
std::string simulator_path();
// The last part of a path; the file name of the running program (which
// the library sends as the caption of its register request).
std::string file_name(const std::string &path);
std::string program_name();
// A new empty folder under %TEMP% (with a trailing backslash), removed by
// remove_tree; "" when none could be made.
std::string make_temp_dir(const char *tag);
void remove_tree(const std::string &dir);
bool copy_file(const std::string &from, const std::string &to);
// The whole file, "" when it cannot be read.
std::string read_file(const std::string &path);

} // namespace harness

#endif
