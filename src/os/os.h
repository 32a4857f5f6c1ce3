// The library's one seam to the operating system. The DLL has one
// implementation over Win32 (os_win32.cpp); the native test build links a
// test double that scripts results and records calls.
#ifndef KOB_OS_H
#define KOB_OS_H

#include <stddef.h>
#include <stdint.h>

typedef void *os_handle;   // NULL is "no object"

// Results of a wait, as the platform reports them.
enum {
    OS_WAIT_OBJECT_0 = 0,
    OS_WAIT_ABANDONED = 128,   // a mutex whose holder ended; the caller now holds it
    OS_WAIT_TIMEOUT = 258
};
#define OS_WAIT_FAILED 0xFFFFFFFFu

// Named event with EVENT_ALL_ACCESS; NULL when none of that name exists.
os_handle os_open_event(const char *name, bool inheritable);
// New auto-reset event, not set, no security attributes, not inheritable.
// *existed tells that an event of that name existed already (and was opened).
// NULL on failure.
os_handle os_create_event(const char *name, bool *existed);
// Named file mapping with FILE_MAP_ALL_ACCESS, not inheritable; NULL if none.
os_handle os_open_mapping(const char *name);
// Named read/write mapping of `size` bytes backed by the paging file, opened
// when it exists and created (zero-filled) otherwise; default security, not
// inheritable. *created tells which. NULL on failure.
os_handle os_create_mapping(const char *name, uint32_t size, bool *created);
// Read/write view (FILE_MAP_WRITE) of the whole mapping, or NULL.
void *os_map_view(os_handle mapping);
// Releases a view; NULL does nothing.
void os_unmap_view(void *view);
// Named mutex with MUTEX_ALL_ACCESS, not inheritable; NULL if none.
os_handle os_open_mutex(const char *name);
// WaitForSingleObject: OS_WAIT_OBJECT_0, OS_WAIT_ABANDONED, OS_WAIT_TIMEOUT
// or OS_WAIT_FAILED. A NULL handle counts as a failed wait.
uint32_t os_wait(os_handle h, uint32_t ms);
// Sets the event signal, then waits for wait_on as os_wait does, in one step
// of the system (one call instead of two). A signal that cannot be set shows
// as the wait running out, as if SetEvent had failed before a plain wait.
uint32_t os_signal_and_wait(os_handle signal, os_handle wait_on, uint32_t ms);
// Set or clear an event; release a held mutex. NULL does nothing.
void os_set_event(os_handle h);
void os_reset_event(os_handle h);
void os_release_mutex(os_handle h);
// Closes a handle; NULL does nothing.
void os_close(os_handle h);
// Milliseconds on a clock shared by every process of the machine; wraps
// around, so only differences mean something.
uint32_t os_ticks(void);
// Suspends the calling thread for about `ms` milliseconds (0: gives up the
// rest of its time slice).
void os_sleep(uint32_t ms);
// Full path of the program `name`, searched in the folder of `module`, the
// host program's folder, the system folder (and, in a 64-bit library, the
// 32-bit system folder), the Windows folder, then the absolute folders of
// PATH; never the current folder. false when not found.
bool os_find_program(void *module, const char *name, char *path, size_t size);
// Starts the program at path with the given command line, shown minimised
// without focus, no handles inherited and no standard handles given;
// closes the process and thread handles. false when the start failed.
bool os_start_program(const char *path, const char *command_line);
// Message box with an OK button and no owner; returns when dismissed. The
// window system is loaded for it then, not before; when it cannot be
// loaded, returns at once without a box.
void os_message_box(const char *text, const char *title);
// Base name of the host program, NUL-terminated within size bytes.
void os_host_name(char *buf, size_t size);
// true only on definitive evidence that the process `pid`, created at the
// FILETIME (created_lo, created_hi), has ended: no process has that id
// (OpenProcess fails with ERROR_INVALID_PARAMETER), the one that has it was
// created at another time (the id was reused), or it has exited. Any other
// failure, access denied among them, counts as alive.
bool os_process_gone(uint32_t pid, uint32_t created_lo, uint32_t created_hi);

// ---- The environment, files and clocks: the call log's (log/call_log.h) --

// The environment variable `name` into buf (size bytes, NUL-terminated).
// Its length; 0 when it is not set, is empty or does not fit.
size_t os_env(const char *name, char *buf, size_t size);

enum os_path_kind {
    OS_PATH_MISSING,   // nothing of that name (or no such folder)
    OS_PATH_FILE,      // a file
    OS_PATH_OTHER      // a folder, a device, a pipe or FIFO, or whatever the system cannot tell
};
// What a path names, looked at without opening it (opening a device, a
// pipe or a FIFO can block).
os_path_kind os_path_kind_of(const char *path);
// Opens a file for reading and writing, creating it when it is missing;
// shared for reading, writing and deleting with every other opener, so that
// it can be renamed while it is open; not inheritable. NULL on failure (a
// read-only file among others).
os_handle os_file_open_shared(const char *path);
// true when the handle is a file on a disk (not a console, a pipe or a device).
bool os_file_is_disk(os_handle h);
// The file's size in bytes; false on failure.
bool os_file_size(os_handle h, uint64_t *size);
// Up to n bytes from the start of the file into buf; the count read, 0 on failure.
size_t os_file_read_head(os_handle h, void *buf, size_t n);
// Writes n bytes at the offset with one system call; true when all of them
// were written.
bool os_file_write_at(os_handle h, const void *data, size_t n, uint64_t offset);
// Which file a handle is open on (volume and file index): two handles of
// one file have the same, also after it was renamed. false on failure.
struct os_file_id {
    uint32_t volume, high, low;
};
bool os_file_identity(os_handle h, os_file_id *id);
// Renames a file, replacing one of the new name; false on failure.
bool os_file_rename(const char *from, const char *to);

// Microseconds since 1970-01-01 00:00 UTC, as precisely as the system keeps them.
uint64_t os_utc_us(void);
// Microseconds on a clock that never goes back, shared by every process of
// the machine (its start is arbitrary).
uint64_t os_monotonic_us(void);
uint32_t os_process_id(void);
uint32_t os_thread_id(void);
// Full path of a module (NULL: the program) into buf, NUL-terminated; its
// length, 0 when it cannot be had or does not fit.
size_t os_module_path(void *module, char *buf, size_t size);

#endif
