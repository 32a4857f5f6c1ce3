// Run-time loading and binding of the library's exports (library.h).
#include "win32/library.h"

namespace kob {

const char *library_file_name()
{
    return sizeof(void *) == 8 ? "KOBDrv64.dll" : "KOBDrv32.dll";
}

std::string program_folder()
{
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return std::string();
    while (n > 0 && path[n - 1] != '\\' && path[n - 1] != '/')
        n--;
    return std::string(path, n);
}

template <class F> static bool bind(HMODULE m, const export_row &r, F *to, std::string *error)
{
    FARPROC by_name = GetProcAddress(m, r.name);
    FARPROC by_ordinal = GetProcAddress(m, MAKEINTRESOURCEA(r.ordinal));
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
    library bound;
    bound.module = m;
    bool ok = true;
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
    switch (r.ordinal) {
#define KOB_CALL_CASE(name, ordinal, ...) \
    case ordinal:                         \
        return invoke(lib.name, r, a);
        KOB_EXPORT_LIST(KOB_CALL_CASE)
#undef KOB_CALL_CASE
    }
    return -1;
}

} // namespace kob
