// kobctl views built from several calls: the bus scan and the position watch.
#ifndef KOBCTL_BUS_VIEW_H
#define KOBCTL_BUS_VIEW_H

#include <stdint.h>

namespace kobctl {

struct scan_options {
    int32_t init_value1 = 1;
    int32_t init_value2 = 0;
};

struct watch_options {
    int32_t device = 0;
    int count = 0;          // 0: until Ctrl-C
    int interval_ms = 500;
};

// Both return 0 when every call they needed succeeded.
int scan_bus(const scan_options &opt, bool json);
int watch_device(const watch_options &opt, bool json);

} // namespace kobctl

#endif
