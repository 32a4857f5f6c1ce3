// Trace lines and handling-time statistics, formatted into the caller's
// fixed buffers so that tracing allocates nothing per exchange.
#ifndef KOBSIM_TRACE_H
#define KOBSIM_TRACE_H

#include <stddef.h>
#include <stdint.h>

#include "commands.h"

namespace kobsim {

enum { TRACE_LINE_MAX = 2048 };

// One line (with its newline) for an exchange seen `elapsed_ns` after the
// start. Returns the length written (less than `size`).
size_t format_trace_line(char *out, size_t size, int64_t elapsed_ns, const uint8_t *request_block,
                         const exchange &e, const action &a);

// Handling times in nanoseconds. The samples array is given by the caller
// (allocated once at start-up); the median covers the first `capacity`.
struct handling_stats {
    uint64_t count, sum_ns, max_ns;
    uint32_t *samples;
    size_t capacity;
};

void stats_add(handling_stats &s, uint64_t ns);
// "kobsim stats: exchanges=N mean_ns=M median_ns=D max_ns=X\n"; reorders
// the samples.
size_t format_stats(char *out, size_t size, handling_stats &s);

}  // namespace kobsim

#endif
