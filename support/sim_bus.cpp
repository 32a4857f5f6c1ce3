/*
 * Keeps the virtual bus as two parallel tables, the setup that power-up copies from and the live
 * state that requests act on. Loading, initialising, resetting and adding a device all go through
 * one power-up routine, which rebuilds the state from the setup. Positions are not ticked forward:
 * an axis stores a base, a speed and a start time, and its value is computed when read. Outside
 * changes are written to both tables so that a later power-up keeps them. Callers pass valid
 * indices and times from one monotonic clock.
 */
#include "sim_bus.h"

#include <string.h>

namespace kobsim {

const char *family_name(family f)
{
    switch (f) {
    case FAMILY_Q4: return "Q4";
    case FAMILY_P6: return "P6";
    case FAMILY_LX9: return "LX9";
    case FAMILY_NQ7: return "NQ7";
    default: return "none";
    }
}

const char *family_article(family f)
{
    switch (f) {
    case FAMILY_Q4: return "a Q4";
    case FAMILY_P6: return "a P6";
    case FAMILY_LX9: return "an LX9";
    case FAMILY_NQ7: return "an NQ7";
    default: return "no device";
    }
}

int family_axes(family f)
{
    switch (f) {
    case FAMILY_Q4: return 1;
    case FAMILY_LX9: return 2;
    case FAMILY_NQ7: return 4;
    default: return 0;
    }
}

// Must list the same rates as BAUD_RATES_TEXT below, since nothing derives one from the other.
static const int32_t baud_rates[] = {9600, 19200, 38400, 57600, 115200};
const char *const BAUD_RATES_TEXT = "9600, 19200, 38400, 57600, 115200";

bool baud_rate_valid(int32_t rate)
{
    for (int32_t r : baud_rates)
        if (r == rate) return true;
    return false;
}

// Split the elapsed time into seconds and a remainder so that speed * time
// cannot overflow for any speed and any realistic run time. The counter
// wraps like a 32-bit hardware counter.
static int64_t travelled(int32_t speed, int64_t elapsed_ns)
{
    const int64_t second = 1000000000;
    // At 100 counts per second, 2.5 s gives 100 * 2 + 100 * 500000000 / 1000000000 = 250.
    return (int64_t)speed * (elapsed_ns / second) + (int64_t)speed * (elapsed_ns % second) / second;
}

int32_t axis_read(const axis &a, int64_t now_ns)
{
    int64_t v = a.base;
    if (a.running && a.speed != 0 && now_ns > a.since_ns)
        v += travelled(a.speed, now_ns - a.since_ns);
    // Going through unsigned keeps the low 32 bits: base 2147483647 with one more count reads as
    // -2147483648.
    return (int32_t)(uint32_t)(uint64_t)v;
}

// Speed and running are untouched, so a running axis carries on from the new value.
void axis_set(axis &a, int32_t value, int64_t now_ns)
{
    a.base = value;
    a.since_ns = now_ns;
}

void axis_stop(axis &a, int64_t now_ns)
{
    // The position has to be read while the axis still counts as running; clearing the flag first
    // would lose the distance travelled since since_ns.
    a.base = axis_read(a, now_ns);
    a.since_ns = now_ns;
    a.running = false;
}

void axis_restart(axis &a, int64_t now_ns)
{
    // Restarting a running axis must do nothing, because a new since_ns without a new base would
    // drop the distance already covered.
    if (a.running) return;
    a.since_ns = now_ns;
    a.running = true;
}

bool axis_moving(const axis &a) { return a.running && a.speed != 0; }

void device_setup_defaults(device_setup &d, int32_t address, family f)
{
    memset(&d, 0, sizeof d);
    d.address = address;
    d.fam = f;
    // A resolution of 1 is the only value default besides address and family that is not zero.
    for (int i = 0; i < DEVICE_MAX_AXES; i++) d.resolution[i] = 1;
}

static bus_setup make_default_bus()
{
    bus_setup s;
    memset(&s, 0, sizeof s);
    s.baud = 9600;
    struct row { int32_t address; family fam; int32_t model, serial, version; };
    static const row rows[] = {
        {1, FAMILY_Q4, 400, 10001, 0x0100},
        {2, FAMILY_Q4, 400, 10002, 0x0100},
        {3, FAMILY_P6, 600, 20001, 0x0200},
        {4, FAMILY_LX9, 900, 30001, 0x0300},
        {5, FAMILY_NQ7, 700, 40001, 0x0400},
    };
    for (const row &r : rows) {
        device_setup &d = s.dev[s.count++];
        device_setup_defaults(d, r.address, r.fam);
        d.model = r.model;
        d.serial = r.serial;
        d.version = r.version;
        d.input_loopback = r.fam == FAMILY_P6 || r.fam == FAMILY_LX9;
    }
    // Index 1 is the Q4 at address 2, which makes it the one moving device on the default bus.
    s.dev[1].speed[0] = 100;
    return s;
}

const bus_setup &default_bus_setup()
{
    static const bus_setup s = make_default_bus();
    return s;
}

// With keep_address the live address and initial values survive and become the output and motors;
// otherwise all come from the setup. Mode, resolution, cmr and positions return to the setup
// either way.
static void device_power_up(device_state &st, const device_setup &d, int64_t now_ns, bool keep_address)
{
    // These three are saved before the memset below wipes them.
    int32_t address = keep_address ? st.address : d.address;
    int32_t initial_output = keep_address ? st.initial_output : d.initial_output;
    int32_t initial_motors = keep_address ? st.initial_motors : d.initial_motors;
    memset(&st, 0, sizeof st);
    st.address = address;
    st.mode = d.mode;
    st.initial_output = initial_output;
    st.initial_motors = initial_motors;
    // Power-up shows the setup's output and motors; a reset the initial ones.
    st.output = keep_address ? initial_output : d.output;
    st.motors = keep_address ? initial_motors : d.motors;
    for (int i = 0; i < DEVICE_MAX_AXES; i++) {
        st.resolution[i] = d.resolution[i];
        st.cmr[i] = d.cmr[i];
        st.pos[i].base = d.position[i];
        st.pos[i].speed = d.speed[i];
        // Every axis slot runs, even those the family lacks, so counting moving positions has to
        // be limited by family_axes.
        st.pos[i].running = true;
        st.pos[i].since_ns = now_ns;
    }
}

static void bus_power_up(bus &b, int64_t now_ns, bool keep_addresses)
{
    for (int i = 0; i < b.setup.count; i++)
        device_power_up(b.state[i], b.setup.dev[i], now_ns, keep_addresses);
    b.q4_asleep = false;
}

void bus_load(bus &b, const bus_setup &s, int64_t now_ns)
{
    memset(&b, 0, sizeof b);
    b.setup = s;
    b.baud = s.baud;
    bus_power_up(b, now_ns, false);
}

void bus_initialise(bus &b, int32_t port, bool analog, int64_t now_ns)
{
    // Unlike bus_load, this leaves the setup and the strobe count alone.
    bus_power_up(b, now_ns, false);
    b.baud = b.setup.baud;
    b.initialised = true;
    b.port = port;
    b.analog = analog;
}

void bus_reset(bus &b, int64_t now_ns) { bus_power_up(b, now_ns, true); }

int bus_find(const bus &b, int32_t address)
{
    for (int i = 0; i < b.setup.count; i++)
        if (b.state[i].address == address) return i;
    return -1;
}

void bus_move(bus &b, int dev, int axis, int32_t position, int64_t now_ns)
{
    axis_set(b.state[dev].pos[axis], position, now_ns);
    b.setup.dev[dev].position[axis] = position;
}

void bus_set_speed(bus &b, int dev, int axis, int32_t counts_per_s, int64_t now_ns)
{
    struct axis &a = b.state[dev].pos[axis];
    // Fixes the distance covered at the old speed into base first; otherwise the new speed would
    // apply to the whole time since since_ns and the position would jump.
    if (a.running) axis_set(a, axis_read(a, now_ns), now_ns);
    a.speed = counts_per_s;
    b.setup.dev[dev].speed[axis] = counts_per_s;
}

void bus_set_input(bus &b, int dev, bool loopback, int32_t value)
{
    device_setup &d = b.setup.dev[dev];
    d.input_loopback = loopback;
    // Switching to loopback leaves the stored fixed input as it was.
    if (!loopback) d.input = value;
}

bool bus_address_free(const bus &b, int32_t address)
{
    // A device set up at 3 but now at 7 blocks both addresses.
    for (int i = 0; i < b.setup.count; i++)
        if (b.state[i].address == address || b.setup.dev[i].address == address) return false;
    return true;
}

bool bus_add(bus &b, const device_setup &d, int64_t now_ns)
{
    if (b.setup.count == BUS_MAX_DEVICES || !bus_address_free(b, d.address)) return false;
    int i = b.setup.count++;
    b.setup.dev[i] = d;
    // The slot may hold leftovers of a removed device, so nothing is kept from it.
    device_power_up(b.state[i], d, now_ns, false);
    return true;
}

// Later devices move down one index in both tables, so indices obtained earlier must be looked up
// again.
void bus_remove(bus &b, int dev)
{
    for (int i = dev; i + 1 < b.setup.count; i++) {
        b.setup.dev[i] = b.setup.dev[i + 1];
        b.state[i] = b.state[i + 1];
    }
    b.setup.count--;
}

void bus_current_setup(const bus &b, int64_t now_ns, bus_setup &out)
{
    // The copy brings along what the state doesn't hold, such as model, serial and input; the live
    // values then overwrite the rest.
    out = b.setup;
    out.baud = b.baud;
    for (int i = 0; i < b.setup.count; i++) {
        device_setup &d = out.dev[i];
        const device_state &st = b.state[i];
        d.address = st.address;
        d.mode = st.mode;
        d.output = st.output;
        d.motors = st.motors;
        d.initial_output = st.initial_output;
        d.initial_motors = st.initial_motors;
        for (int a = 0; a < DEVICE_MAX_AXES; a++) {
            d.resolution[a] = st.resolution[a];
            d.cmr[a] = st.cmr[a];
            d.position[a] = axis_read(st.pos[a], now_ns);
            d.speed[a] = st.pos[a].speed;
        }
    }
}

int bus_moving_positions(const bus &b)
{
    int n = 0;
    for (int i = 0; i < b.setup.count; i++)
        for (int a = 0; a < family_axes(b.setup.dev[i].fam); a++)
            n += axis_moving(b.state[i].pos[a]);
    return n;
}

}  // namespace kobsim
