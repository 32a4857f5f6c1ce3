// Run-time loading and binding of the library's exports (library.h).
#include "win32/library.h"

#include "kob/block.h"

namespace kob {

// Finds the library file, loads it and binds its exports into a table of typed pointers, then
// calls them by export row. load_library builds the full path, loads the module and fills the
// table through bind; call_export later picks the pointer by the row's ordinal. call_with_numbers
// sits on top and supplies every buffer a call may need. A library value must come from a
// successful load before it is called through, and unload_library ends its use.
const char *library_file_name()
{
    return sizeof(void *) == 8 ? "KOBDrv64.dll" : "KOBDrv32.dll";
}

std::string program_folder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    // A return equal to the buffer size means the path was cut short, so it counts as failure and
    // gives an empty folder.
    if (n == 0 || n >= sizeof path)
        return std::string();
    // Cuts after the last separator and keeps it: "C:\tools\kobctl.exe" (19 characters) leaves n
    // at 9, "C:\tools\".
    while (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/')
        n--;
    return std::string(path, n);
}

template <class F> static bool bind(HMODULE m, const export_row &r, F *to, std::string *error)
{
    FARPROC by_name = GetProcAddress(m, r.name);
    FARPROC by_ordinal = GetProcAddress(m, MAKEINTRESOURCEA(r.ordinal));
    // Both lookups must give the same address, so a different library that happens to export the
    // same name is rejected unless its ordinal matches too.
    if (!by_name || by_name != by_ordinal) {
        if (error)
            *error = std::string("export ") + r.name + (by_name ? " is not at ordinal " : " is missing (ordinal ") +
                     std::to_string(r.ordinal) + (by_name ? "" : ")");
        return false;
    }
    *to = (F)(void *)by_name;
    return true;
}

load_result load_library(const std::string &path, library *lib, std::string *error)
{
    *lib = library();
    std::string full = path.find_first_of("\\/:") == std::string::npos ? program_folder() + path : path;
    // Asked before the load, so that the last error read after LoadLibraryA belongs to the load
    // alone.
    DWORD attributes = GetFileAttributesA(full.c_str());
    HMODULE m = LoadLibraryA(full.c_str());
    if (!m) {
        DWORD code = GetLastError();
        bool missing = attributes == INVALID_FILE_ATTRIBUTES;
        if (error)
            *error = missing ? "cannot load " + full + ": no such file"
                             : "cannot load " + full + " (system error " + std::to_string(code) + ")";
        // A file that is there but whose load step said no: the library
        // could not start or reach its server.
        return missing || code == ERROR_BAD_EXE_FORMAT ? LOAD_NOT_FOUND : LOAD_REFUSED;
    }
    // Bound into a local first: the caller's *lib stays empty unless every export is found.
    library bound;
    bound.module = m;
    bool ok = true;
// Once ok is false the short circuit skips the remaining binds, so *error keeps the first failure.
#define KOB_BIND(name, ...) ok = ok && bind(m, *export_named(#name), &bound.name, error);
    KOB_EXPORT_LIST(KOB_BIND)
#undef KOB_BIND
    if (!ok) {
        FreeLibrary(m);
        return LOAD_INCOMPLETE;
    }
    *lib = bound;
    return LOAD_OK;
}

void unload_library(library *lib)
{
    if (lib->module)
        FreeLibrary(lib->module);
    *lib = library();
}

int32_t call_export(const library &lib, const export_row &r, const call_args &a)
{
    // One case per export, because each pointer has its own type and invoke needs the exact one.
    // An ordinal outside the list gives -1.
    switch (r.ordinal) {
#define KOB_CALL_CASE(name, ordinal, ...) \
    case ordinal:                         \
        return invoke(lib.name, r, a);
        KOB_EXPORT_LIST(KOB_CALL_CASE)
#undef KOB_CALL_CASE
    }
    return -1;
}

std::string load_failure_text(load_result r, const std::string &detail, const char *program)
{
    const std::string dll = library_file_name();
    const std::string folder = program_folder();
    auto exists = [](const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; };
    switch (r) {
    case LOAD_NOT_FOUND:
        // LOAD_NOT_FOUND covers both an absent file and one of the wrong machine type, so the disk
        // is looked at again to tell them apart.
        if (!exists(folder + dll))
            return "cannot load " + dll + ": there is no " + dll + " beside " + program + " (in " + folder + ")";
        return "cannot load " + dll + ": " + detail + " (not a library for this " +
               (sizeof(void *) == 8 ? "64" : "32") + "-bit program?)";
    case LOAD_REFUSED:
        if (exists(folder + KOB_SERVER_PROGRAM))
            return "cannot load " + dll + ": the server " KOB_SERVER_PROGRAM " beside the DLL did not start or did not answer";
        return "cannot load " + dll + ": the server " KOB_SERVER_PROGRAM
               " could not be started \xe2\x80\x94 is it beside the DLL?";
    case LOAD_INCOMPLETE:
        return "cannot use " + dll + ": " + detail + " (is it another library of that name?)";
    case LOAD_OK:
        break;
    }
    return std::string();
}

export_result call_with_numbers(const library &lib, const export_row &r, const export_numbers &n)
{
    export_result res;
    call_args a;
    a.values[0] = n.values[0];
    a.values[1] = n.values[1];
    a.channel = n.channel;
    for (int i = 0; i < 8; i++)
        a.out[i] = &res.out[i];
    unsigned char bytes_in[KOB_RAW_REQUEST_MAX] = {};
    int32_t longs_in[KOB_RAW_REQUEST_MAX] = {};
    unsigned char bytes_out[KOB_RAW_REPLY_MAX] = {};
    int32_t longs_out[KOB_RAW_REPLY_MAX] = {};
    char text[KOB_ERROR_TEXT_SIZE] = {};
    // Both forms are filled and the row's kind picks one below. An element of 300 is 44 as a byte
    // and 300 as a long.
    for (size_t i = 0; i < n.command.size() && i < KOB_RAW_REQUEST_MAX; i++) {
        bytes_in[i] = (unsigned char)n.command[i];
        longs_in[i] = n.command[i];
    }
    bool bytes = r.kind == KIND_RAW_BYTES;
    a.command = bytes ? (const void *)bytes_in : (const void *)longs_in;
    a.reply = bytes ? (void *)bytes_out : (void *)longs_out;
    a.text = text;

    res.status = call_export(lib, r, a);

    if (r.kind == KIND_RAW_BYTES || r.kind == KIND_RAW_ELEMENTS) {
        // Clamped to the buffer: a size of -5 reads nothing back, one above KOB_RAW_REPLY_MAX
        // reads exactly that many.
        int32_t size = n.values[1] < 0 ? 0 : n.values[1] > KOB_RAW_REPLY_MAX ? KOB_RAW_REPLY_MAX : n.values[1];
        for (int32_t i = 0; i < size; i++)
            res.reply.push_back(bytes ? bytes_out[i] : longs_out[i]);
    }
    if (r.kind == KIND_TEXT) {
        // Ends the text inside the buffer whatever the call wrote, since the string conversion
        // reads up to a zero.
        text[sizeof text - 1] = 0;
        res.text = text;
    }
    return res;
}

} // namespace kob
