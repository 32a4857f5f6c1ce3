// Win32 implementation of the OS seam, the one used by the shipped DLL.
#include "os/os.h"

#include <windows.h>

#include "kob/server_identity.h"

os_handle os_open_event(const char *name, bool inheritable)
{
    return OpenEventA(EVENT_ALL_ACCESS, inheritable ? TRUE : FALSE, name);
}

os_handle os_create_event(const char *name, bool *existed)
{
    HANDLE h = CreateEventA(NULL, FALSE, FALSE, name);
    *existed = h != NULL && GetLastError() == ERROR_ALREADY_EXISTS;
    return h;
}

os_handle os_open_mapping(const char *name)
{
    return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
}

void *os_map_view(os_handle mapping)
{
    return mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : NULL;
}

void os_unmap_view(void *view)
{
    if (view)
        UnmapViewOfFile(view);
}

os_handle os_open_mutex(const char *name)
{
    return OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
}

os_handle os_create_mapping(const char *name, uint32_t size, bool *created)
{
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, size, name);
    *created = h != NULL && GetLastError() != ERROR_ALREADY_EXISTS;
    return h;
}

uint32_t os_wait(os_handle h, uint32_t ms)
{
    if (!h)
        return OS_WAIT_FAILED;
    return WaitForSingleObject(h, ms);
}

uint32_t os_signal_and_wait(os_handle signal, os_handle wait_on, uint32_t ms)
{
    if (!wait_on) {
        os_set_event(signal);
        return OS_WAIT_FAILED;
    }
    if (signal) {
        DWORD r = SignalObjectAndWait(signal, wait_on, ms, FALSE);
        if (r != WAIT_FAILED)
            return r;
    }
    // The signal could not be set (or the combined call failed): a plain
    // wait then gives the outcome a failed SetEvent followed by a wait has.
    return WaitForSingleObject(wait_on, ms);
}

void os_set_event(os_handle h)
{
    if (h)
        SetEvent(h);
}

void os_reset_event(os_handle h)
{
    if (h)
        ResetEvent(h);
}

void os_release_mutex(os_handle h)
{
    if (h)
        ReleaseMutex(h);
}

void os_close(os_handle h)
{
    if (h)
        CloseHandle(h);
}

uint32_t os_ticks(void)
{
    return GetTickCount();
}

void os_sleep(uint32_t ms)
{
    Sleep(ms);
}

// Copies a folder (with or without its trailing backslash) and appends the
// program name. false when it does not fit.
static bool join_path(char *out, size_t size, const char *dir, size_t dir_len, const char *name)
{
    size_t name_len = strlen(name);
    bool need_sep = dir_len > 0 && dir[dir_len - 1] != '\\' && dir[dir_len - 1] != '/';
    if (dir_len + need_sep + name_len + 1 > size)
        return false;
    memcpy(out, dir, dir_len);
    if (need_sep)
        out[dir_len++] = '\\';
    memcpy(out + dir_len, name, name_len + 1);
    return true;
}

static bool is_program(const char *path)
{
    DWORD attr = GetFileAttributesA(path);
    return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

static bool try_folder(const char *dir, size_t len, const char *name, char *path, size_t size)
{
    return len > 0 && join_path(path, size, dir, len, name) && is_program(path);
}

// The folder of a module (NULL: the host program), without the file name.
static bool try_module_folder(HMODULE module, const char *name, char *path, size_t size)
{
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(module, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf)
        return false;
    while (n > 0 && buf[n - 1] != '\\' && buf[n - 1] != '/')
        n--;
    return try_folder(buf, n, name, path, size);
}

// A folder the system reports (GetSystemDirectoryA and its kind): n is the
// length it returned, 0 or at least sizeof dir when it failed.
static bool try_system_folder(UINT (WINAPI *get)(LPSTR, UINT), const char *name,
                              char *path, size_t size)
{
    char dir[MAX_PATH];
    UINT n = get(dir, sizeof dir);
    return n < sizeof dir && try_folder(dir, n, name, path, size);
}

// A PATH entry counts only when it is absolute ("C:\..." or "\\server\..."):
// a relative entry would resolve against the current folder.
static bool is_absolute(const char *dir, size_t len)
{
    if (len >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/'))
        return true;
    return len >= 2 && (dir[0] == '\\' || dir[0] == '/') && dir[0] == dir[1];
}

static bool try_path_folders(const char *name, char *path, size_t size)
{
    static char env[32768];   // PATH can be long; kept off the loader's stack
    DWORD len = GetEnvironmentVariableA("PATH", env, sizeof env);
    if (len == 0 || len >= sizeof env)
        return false;
    for (const char *p = env; *p;) {
        const char *end = p;
        while (*end && *end != ';')
            end++;
        const char *dir = p;
        size_t l = (size_t)(end - p);
        if (l >= 2 && dir[0] == '"' && dir[l - 1] == '"') {
            dir++;
            l -= 2;
        }
        if (is_absolute(dir, l) && try_folder(dir, l, name, path, size))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

bool os_find_program(void *module, const char *name, char *path, size_t size)
{
    return try_module_folder((HMODULE)module, name, path, size) ||
           try_module_folder(NULL, name, path, size) ||
           try_system_folder(GetSystemDirectoryA, name, path, size) ||
#ifdef _WIN64
           // A 64-bit process's system folder holds 64-bit programs; the
           // 32-bit server is installed in the 32-bit one.
           try_system_folder(GetSystemWow64DirectoryA, name, path, size) ||
#endif
           try_system_folder(GetWindowsDirectoryA, name, path, size) ||
           try_path_folders(name, path, size);
}

bool os_start_program(const char *path, const char *command_line)
{
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    char cmdline[MAX_PATH];   // CreateProcessA may write into it
    size_t n = strlen(command_line);
    if (n >= sizeof cmdline)
        return false;
    memcpy(cmdline, command_line, n + 1);

    memset(&si, 0, sizeof si);
    memset(&pi, 0, sizeof pi);
    si.cb = sizeof si;
    // No standard handles: under Wine a started program is otherwise handed
    // the caller's standard input and output even without inheritance, and
    // a caller whose output is a pipe (`program | more`) would see that pipe
    // stay open for as long as the server runs.
    si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    si.wShowWindow = SW_SHOWMINNOACTIVE;
    si.hStdInput = si.hStdOutput = si.hStdError = INVALID_HANDLE_VALUE;
    if (!CreateProcessA(path, cmdline, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return false;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

// The window system is loaded only here, when a box must be shown: a
// process that never needs one does not pay for loading it (under Wine
// about 36 ms, most of a load). It is loaded from the system folder by its
// full path and never freed: this runs inside the entry point, where
// freeing a library is not safe, and the process may use it afterwards.
// When it cannot be loaded, no box is shown and the caller goes on as after
// a dismissed one.
typedef int(WINAPI *message_box_fn)(HWND, LPCSTR, LPCSTR, UINT);

void os_message_box(const char *text, const char *title)
{
    char path[MAX_PATH];
    if (!try_system_folder(GetSystemDirectoryA, "user32.dll", path, sizeof path))
        return;
    HMODULE user32 = LoadLibraryA(path);
    message_box_fn box = user32 ? (message_box_fn)(void *)GetProcAddress(user32, "MessageBoxA") : NULL;
    if (box)
        box(NULL, text, title, MB_OK);
}

void os_host_name(char *buf, size_t size)
{
    char full[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, full, sizeof full);
    if (n >= sizeof full)
        n = 0;
    full[n] = 0;
    const char *base = full;
    for (const char *p = full; *p; p++)
        if (*p == '\\' || *p == '/')
            base = p + 1;
    size_t len = strlen(base);
    if (len > size - 1)
        len = size - 1;
    memcpy(buf, base, len);
    buf[len] = 0;
}

bool os_process_gone(uint32_t pid, uint32_t created_lo, uint32_t created_hi)
{
    return kob_process_gone(pid, created_lo, created_hi);
}

size_t os_env(const char *name, char *buf, size_t size)
{
    DWORD n = GetEnvironmentVariableA(name, buf, (DWORD)size);
    if (n == 0 || n >= size) {
        if (size)
            buf[0] = 0;
        return 0;
    }
    return n;
}

os_path_kind os_path_kind_of(const char *path)
{
    DWORD attr = GetFileAttributesA(path);
    if (attr == INVALID_FILE_ATTRIBUTES) {
        // Under Wine a Unix FIFO or device has no attributes (error 87).
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? OS_PATH_MISSING : OS_PATH_OTHER;
    }
    return attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE) ? OS_PATH_OTHER : OS_PATH_FILE;
}

os_handle os_file_open_shared(const char *path)
{
    HANDLE h = CreateFileA(path, FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    return h == INVALID_HANDLE_VALUE ? NULL : h;
}

bool os_file_is_disk(os_handle h)
{
    return h && GetFileType(h) == FILE_TYPE_DISK;
}

bool os_file_size(os_handle h, uint64_t *size)
{
    LARGE_INTEGER n;
    if (!h || !GetFileSizeEx(h, &n))
        return false;
    *size = (uint64_t)n.QuadPart;
    return true;
}

size_t os_file_read_head(os_handle h, void *buf, size_t n)
{
    OVERLAPPED at;
    memset(&at, 0, sizeof at);   // offset 0
    DWORD got = 0;
    if (!h || !ReadFile(h, buf, (DWORD)n, &got, &at))
        return 0;
    return got;
}

bool os_file_write_at(os_handle h, const void *data, size_t n, uint64_t offset)
{
    OVERLAPPED at;
    memset(&at, 0, sizeof at);
    at.Offset = (DWORD)offset;
    at.OffsetHigh = (DWORD)(offset >> 32);
    DWORD written = 0;
    return h && WriteFile(h, data, (DWORD)n, &written, &at) && written == n;
}

bool os_file_identity(os_handle h, os_file_id *id)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!h || !GetFileInformationByHandle(h, &info))
        return false;
    id->volume = info.dwVolumeSerialNumber;
    id->high = info.nFileIndexHigh;
    id->low = info.nFileIndexLow;
    return true;
}

bool os_file_rename(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

// GetSystemTimePreciseAsFileTime where the system has it (Windows 8 on),
// found at run time so that the library still loads where it is missing.
typedef void(WINAPI *file_time_fn)(LPFILETIME);

uint64_t os_utc_us(void)
{
    static file_time_fn precise;
    static bool looked;
    if (!looked) {
        HMODULE k = GetModuleHandleA("kernel32.dll");
        precise = k ? (file_time_fn)(void *)GetProcAddress(k, "GetSystemTimePreciseAsFileTime") : NULL;
        looked = true;
    }
    FILETIME ft;
    if (precise)
        precise(&ft);
    else
        GetSystemTimeAsFileTime(&ft);
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;   // 100 ns since 1601
    const uint64_t FROM_1601_TO_1970 = 116444736000000000ULL;
    return t < FROM_1601_TO_1970 ? 0 : (t - FROM_1601_TO_1970) / 10;
}

uint64_t os_monotonic_us(void)
{
    static LARGE_INTEGER freq;
    if (!freq.QuadPart)
        QueryPerformanceFrequency(&freq);
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    uint64_t f = (uint64_t)freq.QuadPart, v = (uint64_t)c.QuadPart;
    return f ? v / f * 1000000 + v % f * 1000000 / f : 0;
}

uint32_t os_process_id(void)
{
    return GetCurrentProcessId();
}

uint32_t os_thread_id(void)
{
    return GetCurrentThreadId();
}

size_t os_module_path(void *module, char *buf, size_t size)
{
    DWORD n = GetModuleFileNameA((HMODULE)module, buf, (DWORD)size);
    if (n == 0 || n >= size) {
        if (size)
            buf[0] = 0;
        return 0;
    }
    return n;
}
