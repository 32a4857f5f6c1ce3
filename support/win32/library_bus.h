// The model's bus over the library loaded at run time: each call is one
// export call, followed by GetLastErrorText when its status is not 0.
// kobctl and kobpanel make their calls through it. Not for two threads at
// once: the error text it fetches is the process's last one.
#ifndef KOB_SUPPORT_WIN32_LIBRARY_BUS_H
#define KOB_SUPPORT_WIN32_LIBRARY_BUS_H

#include <string>

#include "bus_model.h"
#include "win32/library.h"

namespace kob {

class library_bus : public bus {
public:
    explicit library_bus(const library &lib) : lib_(lib) {}
    outcome perform(const call &c) override;

private:
    const library &lib_;
};

// The local time now as clock_text gives it.
std::string local_clock_text();

} // namespace kob

#endif
