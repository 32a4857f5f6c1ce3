// The call log's file: opened once at load from KOBDRV_LOG, written one
// whole line per system call, bounded by one rotation, closed at unload.
//
// Nothing here takes a lock or waits, so that a slow disk or a thread ended
// anywhere (TerminateThread) holds up no other call:
//   - every line has its own place in the file: its offset is taken with
//     one interlocked addition on the file's end, a counter in shared
//     memory (KOB32Log.<volume>.<file index>) that every process writing
//     that file uses, and the line is written there with one write. So
//     lines of threads and processes never mix. (Appending through a
//     FILE_APPEND_DATA handle would do on Windows, but under Wine such
//     writes are not atomic: of 16000 lines of 8 threads, 6281 came out,
//     most of them broken.) A writer ended between taking its place and
//     writing leaves a run of NUL bytes there, which readers skip.
//   - the same counter bounds the file; of the writers that see it past the
//     limit, one compare-and-swap winner (of all processes, on the file's
//     shared memory) rotates it, and every process moves on to the new file;
//   - a handle another thread may still write through is never closed
//     (a handle value used again would put log lines into the
//     application's own file): one left by a rotation or a failed write is
//     put aside and closed at unload, when no call runs any more.
// A write that fails turns the log off for the rest of the process; the
// calls go on.
#ifndef KOB_LOG_LOG_FILE_H
#define KOB_LOG_LOG_FILE_H

#include <stddef.h>
#include <stdint.h>

// Reads KOBDRV_LOG (once) and opens the file it names, %p replaced by the
// process id. Only a regular file is opened: a device name (NUL, COM1,
// CON... in any folder, with any extension), a device path (\\.\...), a
// folder, a pipe or a FIFO is refused without being opened, since opening
// it can block the load. A file that has content but does not begin with
// the log's first bytes is not the log's and is left untouched. false: the
// log stays off.
bool log_file_open(void);
// The log is on (its file open and writable so far).
bool log_file_on(void);
// Writes one line (with its newline) at the file's end with one write;
// rotates first when the file has grown past its limit.
void log_file_write(const char *line, size_t n);
// Closes the file and everything put aside (unload; no call runs any more).
void log_file_close(void);

// The name KOBDRV_LOG gives (%p replaced by pid) into out (size bytes);
// false when it does not fit.
bool log_file_name(const char *pattern, uint32_t pid, char *out, size_t size);
// true when the name opens a device rather than a file, whatever folder
// and extension it has (NUL, nul.txt, C:\x\COM1.log, CONOUT$, \\.\pipe\x).
bool log_file_names_device(const char *path);

// The shared memory of a file: its name from the file's identity.
#define KOB_LOG_SHARED_PREFIX "KOB32Log."
struct log_shared {
    uint64_t end;       // 0: not known yet; else 1 + the offset after the last line placed
    uint32_t rotated;   // a process has taken the rotation of this file
};

#endif
