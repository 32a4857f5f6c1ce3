// The library loaded at run time, with every export bound to a typed
// pointer named like the export, from the one export list. Programs that
// must run (or explain themselves) without a server use this instead of
// linking the import library: --help needs no server, and a failed load
// can be told apart from a missing file.
#ifndef KOB_SUPPORT_WIN32_LIBRARY_H
#define KOB_SUPPORT_WIN32_LIBRARY_H

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "exports.h"

namespace kob {

struct library {
    HMODULE module = NULL;
#define KOB_LIBRARY_MEMBER(name, ...) decltype(&::name) name = nullptr;
    KOB_EXPORT_LIST(KOB_LIBRARY_MEMBER)
#undef KOB_LIBRARY_MEMBER
};

enum load_result {
    LOAD_OK,
    LOAD_NOT_FOUND,     // no such file, or not a library of this machine type
    LOAD_REFUSED,       // the library's own load step failed: it could not start
                        // or reach its server (it showed its box if it could)
    LOAD_INCOMPLETE     // an export is missing or not at its ordinal
};

// The file name of the library for this build: KOBDrv32.dll or KOBDrv64.dll.
const char *library_file_name();
// Folder of the running program, with its trailing backslash.
std::string program_folder();

// Loads the library at path (a file name alone: from the program's folder)
// and binds the 55 exports by name, each checked against its ordinal. On
// anything but LOAD_OK the library is unloaded again, lib is left empty and
// *error (when given) says what went wrong.
load_result load_library(const std::string &path, library *lib, std::string *error);
// What a tool tells its user when load_library(library_file_name()) gave r
// (not LOAD_OK), with load_library's *error as detail: "cannot load
// KOBDrv32.dll: ..." naming what to look at. program is the tool's name,
// which the library should be beside.
std::string load_failure_text(load_result r, const std::string &detail, const char *program);
void unload_library(library *lib);

// Calls the export of row r from lib with the arguments a (see invoke).
int32_t call_export(const library &lib, const export_row &r, const call_args &a);

// A call of any export with its arguments as numbers, as a tool takes them
// from its user: the two values and the channel as the row reads them, and
// a raw call's command elements (bytes or longs as the row says).
struct export_numbers {
    int32_t values[2] = {0, 0};
    int32_t channel = 0;
    std::vector<int32_t> command;
};
struct export_result {
    int32_t status = 0;
    int32_t out[8] = {};          // the out-parameters in call order
    std::vector<int32_t> reply;   // a raw call's reply elements, as many as its reply size
                                  // asks (at most KOB_RAW_REPLY_MAX), whatever the status
    std::string text;             // what a call that returns a text wrote
};
// Makes the call with buffers that have room for every element a raw call
// may touch, whatever its sizes say.
export_result call_with_numbers(const library &lib, const export_row &r, const export_numbers &n);

} // namespace kob

#endif
