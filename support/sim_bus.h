// The simulator's virtual bus: a fixed table of devices of the four
// families with their state. Positions move with a constant speed while
// their clock runs; time is passed in by the caller (nanoseconds on any
// monotonic clock) so that the state is a pure function of the requests.
#ifndef KOBSIM_BUS_H
#define KOBSIM_BUS_H

#include <stdint.h>

namespace kobsim {

enum family : int32_t { FAMILY_NONE = 0, FAMILY_Q4 = 1, FAMILY_P6 = 2, FAMILY_LX9 = 3, FAMILY_NQ7 = 4 };
const char *family_name(family f);
// The name with its article as it is said, letter by letter: "a Q4", "a P6",
// "an LX9", "an NQ7".
const char *family_article(family f);

enum { BUS_MAX_DEVICES = 100, DEVICE_MAX_AXES = 4, ADDRESS_MIN = 1, ADDRESS_MAX = 254 };

// One position that can move: value = base + speed * running time since
// `since_ns`. A stopped axis keeps `base`.
struct axis {
    int64_t base;
    int32_t speed;        // counts per second
    bool running;
    int64_t since_ns;
};

int32_t axis_read(const axis &a, int64_t now_ns);
void axis_set(axis &a, int32_t value, int64_t now_ns);
void axis_stop(axis &a, int64_t now_ns);
void axis_restart(axis &a, int64_t now_ns);
bool axis_moving(const axis &a);

// What a device looks like at power-up (and after ResetKOB).
struct device_setup {
    int32_t address;
    family fam;
    int32_t model, serial, version;
    int32_t mode;
    int32_t resolution[DEVICE_MAX_AXES];
    int32_t position[DEVICE_MAX_AXES];
    int32_t speed[DEVICE_MAX_AXES];
    int32_t cmr[DEVICE_MAX_AXES];
    bool input_loopback;
    int32_t input;
    int32_t output;
    int32_t motors;
    int32_t initial_output;   // what ResetKOB restores (P6, LX9); the bus file's output unless given
    int32_t initial_motors;   // P6
};

struct device_state {
    int32_t address;
    int32_t mode;
    bool volatile_mode_set;   // NQ7SetModeVolatile in force
    int32_t volatile_mode;
    int32_t resolution[DEVICE_MAX_AXES];
    axis pos[DEVICE_MAX_AXES];
    int32_t cmr[DEVICE_MAX_AXES];
    int32_t output;
    int32_t motors;
    int32_t initial_output;   // P6: restored by ResetKOB
    int32_t initial_motors;
};

struct bus_setup {
    int32_t baud;
    int count;
    device_setup dev[BUS_MAX_DEVICES];
};

struct bus {
    bus_setup setup;
    device_state state[BUS_MAX_DEVICES];   // state[i] belongs to setup.dev[i]
    bool initialised;
    int32_t port;
    bool analog;
    int32_t baud;
    bool q4_asleep;
    uint32_t strobes;
};

int family_axes(family f);
bool baud_rate_valid(int32_t rate);
extern const char *const BAUD_RATES_TEXT;

void device_setup_defaults(device_setup &d, int32_t address, family f);
const bus_setup &default_bus_setup();

// Power-up: the bus not initialised, every device as its setup says.
void bus_load(bus &b, const bus_setup &s, int64_t now_ns);
// InitializeKOB: addresses, values and baud rate back to the setup.
void bus_initialise(bus &b, int32_t port, bool analog, int64_t now_ns);
// ResetKOB: values back to initial, addresses and baud rate kept.
void bus_reset(bus &b, int64_t now_ns);

// Index of the device at `address`, or -1.
int bus_find(const bus &b, int32_t address);
int bus_moving_positions(const bus &b);

// Changes from outside the exchange (the control channel), as if the
// hardware had changed: the device's state now, and its setup, so that a
// later InitializeKOB or ResetKOB keeps them (a moved encoder stays where it
// was moved). `dev` is an index, `axis` one of its positions.
void bus_move(bus &b, int dev, int axis, int32_t position, int64_t now_ns);
// The position keeps its value and runs on from it at the new speed.
void bus_set_speed(bus &b, int dev, int axis, int32_t counts_per_s, int64_t now_ns);
// A fixed input value, or loopback of the output.
void bus_set_input(bus &b, int dev, bool loopback, int32_t value);
// Plugs a device in, powered up as its setup says. false when the bus is
// full or its address is taken, now or by another device's setup address.
bool bus_add(bus &b, const device_setup &d, int64_t now_ns);
void bus_remove(bus &b, int dev);
// Is `address` free for a new device: no device has it now, and no device
// goes back to it at InitializeKOB?
bool bus_address_free(const bus &b, int32_t address);

// The bus as it is now, as a setup: what a bus file of the current state
// holds (addresses, values and positions now, speeds, the baud rate now).
void bus_current_setup(const bus &b, int64_t now_ns, bus_setup &out);

}  // namespace kobsim

#endif
