// kobctl: one table row per library export. A row names the export, its
// parameters in call order (which of them are out-parameters) and a small
// function that makes the call from a frame of parsed values.
#ifndef KOBCTL_COMMANDS_H
#define KOBCTL_COMMANDS_H

#include <stdint.h>
#include <string>
#include <vector>

#include "KOBDrv32.h"

namespace kobctl {

enum param_kind {
    IN_INT,     // signed 32-bit value
    OUT_INT,    // int32_t * receiving one reply word
    IN_BYTES,   // Mcommand's command bytes
    OUT_BYTES,  // Mcommand's reply bytes (sizein of them)
    IN_LONGS,   // McommandLong's command elements
    OUT_LONGS,  // McommandLong's reply elements (sizein of them)
    OUT_TEXT    // GetLastErrorText's 512-byte buffer
};

struct param {
    const char *name;
    param_kind kind;
};

// Storage for one call. word[i] belongs to parameter i (its value, or the
// storage an out-parameter points to); the buffers serve the raw commands.
struct call_frame {
    int32_t word[10] = {};
    std::vector<unsigned char> bytes_in;
    unsigned char bytes_out[KOB_RAW_REPLY_MAX] = {};
    std::vector<int32_t> longs_in;
    int32_t longs_out[KOB_RAW_REPLY_MAX] = {};
    char text[KOB_ERROR_TEXT_SIZE] = {};
};

struct command {
    const char *name;
    std::vector<param> params;
    int32_t (*call)(call_frame &f);
    const char *summary;
};

// Every export, in ordinal order.
const std::vector<command> &commands();
// Case-insensitive look-up by export name; NULL when there is none.
const command *find_command(const std::string &name);
// Index of the parameter called name in c, or -1.
int param_index(const command &c, const char *name);

} // namespace kobctl

#endif
