// kobctl's views of the bus, made of several calls: scan, info, watch.
#ifndef KOBCTL_VIEWS_H
#define KOBCTL_VIEWS_H

#include "cli.h"
#include "session.h"

namespace kobctl {

// Each prints its result (text, or JSON with req.json; lines of a batch:
// with the line number) and returns the exit code.
int run_scan(session &s, const request &req, int line);
int run_info(session &s, const request &req, int line);
int run_watch(session &s, const request &req, int line);
// settings save, diff, restore: the file read or written here, the rest by
// settings.h.
int run_settings(session &s, const request &req, int line);
// log show, log stats: reads the files and prints; loads no library.
int run_log(const request &req, int line);

// Whether standard output can no longer be written (its reader is gone, as
// when `kobctl watch | head -3` has its lines): a watch or a batch then ends
// instead of going on for nobody.
bool output_lost();

} // namespace kobctl

#endif
