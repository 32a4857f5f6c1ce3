// The bus file: a plain text description of the devices on the virtual
// bus. One statement per line, `#` comments, `key=value` words:
//   bus baud=19200
//   device address=1 family=Q4 serial=10001 position=0 speed=100
#ifndef KOBSIM_BUS_FILE_H
#define KOBSIM_BUS_FILE_H

#include <stddef.h>

#include <string>

#include "sim_bus.h"

namespace kobsim {

// Parses `len` bytes of bus file text into `out`. On failure returns false
// and writes "line N: ..." into `error` (at most `error_size` bytes).
bool parse_bus_text(const char *text, size_t len, bus_setup &out, char *error, size_t error_size);

// Parses the words of one device line without its "device" (the control
// channel's `add`): "address=3 family=Q4 position=5". The errors have no
// line number.
bool parse_device_words(const std::string &words, device_setup &out, char *error, size_t error_size);

// Why a bus file's name cannot name a regular file ("it names the device
// NUL, not a file"), or "" when it may: a
// reserved device name as its last part, with or without an extension
// (NUL, nul.bus, C:\rig\COM1.txt, CON, PRN, AUX, COM0..9, LPT0..9, CONIN$,
// CONOUT$: Windows opens the device whatever the folder), or a path in the
// device namespace (\\.\COM1, \\.\pipe\NAME). Told from the name alone,
// before anything is opened: opening a pipe would connect to its server.
std::string bus_path_device(const std::string &path);

// Writes a bus in the bus file format (what --print-bus shows); the output
// parses back into the same setup. Returns the length written.
size_t format_bus_text(const bus_setup &s, char *out, size_t size);

}  // namespace kobsim

#endif
