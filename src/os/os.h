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

#endif
