// File names as users type them (paths.h).
#include "win32/paths.h"

#include <windows.h>

namespace kob {

std::string user_path(const std::string &name)
{
    if (name.size() < 2 || name[0] != '/' || name[1] == '/')
        return name;
    // Wine's own export: only there does a Unix path mean anything.
    typedef WCHAR *(CDECL * dos_name_fn)(const char *);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    dos_name_fn dos_name = kernel ? (dos_name_fn)(void (*)(void))GetProcAddress(kernel, "wine_get_dos_file_name") : nullptr;
    if (!dos_name)
        return name;
    WCHAR *wide = dos_name(name.c_str());
    if (!wide)
        return name;
    std::string r = name;
    int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, NULL, 0, NULL, NULL);
    if (n > 1) {
        std::string converted((size_t)n, '\0');
        BOOL lossy = FALSE;
        WideCharToMultiByte(CP_ACP, 0, wide, -1, &converted[0], n, NULL, &lossy);
        converted.resize((size_t)n - 1);
        if (!lossy)
            r = converted;
    }
    HeapFree(GetProcessHeap(), 0, wide);
    return r;
}

} // namespace kob
