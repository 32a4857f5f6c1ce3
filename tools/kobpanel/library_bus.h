// The model's bus over the library loaded at run time: each call is one
// export call, followed by GetLastErrorText when its status is not 0.
// Used by the library worker's thread only.
#ifndef KOBPANEL_LIBRARY_BUS_H
#define KOBPANEL_LIBRARY_BUS_H

#include "model.h"
#include "win32/library.h"

namespace kobpanel {

class library_bus : public bus {
public:
    explicit library_bus(const kob::library &lib) : lib_(lib) {}
    outcome perform(const call &c) override;

private:
    const kob::library &lib_;
};

// The local time now as clock_text gives it.
std::string local_clock_text();

} // namespace kobpanel

#endif
