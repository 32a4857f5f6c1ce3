/*
 * Runs one binary request against the simulated server and its bus. The request's code picks a row
 * of a constant table; the row's flags and family drive the shared checks, then its handler reads
 * or changes the server state and leaves words, raw bytes or a message in the exchange. Handlers
 * do not write to the block: write_reply copies the exchange there as a separate step, so the
 * caller can delay or withhold a reply whose effects have already taken place. serve_request puts
 * fault rules in front of this path and may bypass checks and handler. Time comes in as a
 * parameter.
 */
#include "commands.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "kob/block.h"
#include "kob/commands.h"

namespace kobsim {

namespace {

// Checks the dispatcher makes before a row's handler runs.
enum row_flags : unsigned {
    NEEDS_INIT = 1,     // fails before InitializeKOB
    ON_DEVICE = 2,      // w4 is a device address; the row's family must match
};

// Built by handle_request for one request; the references are to the caller's server and exchange.
// dev stays -1 until check_request has found the device, so setup_of, state_of and fam_of may be
// used only by handlers of ON_DEVICE rows.
struct context {
    server &s;
    const uint8_t *block;
    exchange &e;
    int64_t now;
    int dev;            // index of the device, or -1
    int channel;        // code - row code (NQ7 channel blocks)
};

// Returns the result code of the reply, 0 for success. A handler that refuses goes through fail,
// so that the message is filled before write_reply copies it.
typedef int32_t (*handler)(context &c);

}  // namespace

// Stands outside the unnamed namespace because commands.h forward-declares it as
// kobsim::command_row and exchange holds a pointer to it.
struct command_row {
    int32_t code;
    int span;                 // 4 for the NQ7 channel blocks, else 1
    const char *name;
    family fam;               // FAMILY_NONE: any device (or no device)
    unsigned flags;
    int reply_words;          // words written from offset 8, also on failure
    int axis;                 // LX9 position 1 or 2: axis 0 or 1
    handler fn;
};

namespace {

// The attribute counts arguments from 1: the format is the third, its values start at the fourth.
int32_t fail(context &c, int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Fills the message and hands the code back, so that a check can leave a handler with one return.
// A text too long for the buffer is cut and still ends in a NUL.
int32_t fail(context &c, int32_t code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c.e.r.message, sizeof c.e.r.message, fmt, ap);
    va_end(ap);
    return code;
}

// An answer of the query commands: the result code is the answer itself,
// and a non-zero answer carries a text like any non-zero result.
int32_t answer(context &c, int32_t value, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int32_t answer(context &c, int32_t value, const char *fmt, ...)
{
    // No text for 0: write_reply copies a message only with a non-zero result.
    if (value == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c.e.r.message, sizeof c.e.r.message, fmt, ap);
    va_end(ap);
    return value;
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Reports w8, so it suits only commands whose checked value is the second request word. Checks of
// w4 call fail themselves.
int32_t out_of_range(context &c, const char *what, int32_t lo, int32_t hi)
{
    return fail(c, RESULT_OUT_OF_RANGE, "%s: %s %d out of range %d..%d",
                c.e.row->name, what, (int)c.e.w8, (int)lo, (int)hi);
}

// setup_of gives the configured side of a device (family, serial, input), state_of the side the
// handlers here write. Both index with c.dev, which must not be -1.
const device_setup &setup_of(context &c) { return c.s.b.setup.dev[c.dev]; }
device_state &state_of(context &c) { return c.s.b.state[c.dev]; }
family fam_of(context &c) { return setup_of(c).fam; }

// The word reaches the block only if the row's reply_words is at least 1, since write_reply goes
// by that count.
void put(context &c, int32_t v) { c.e.r.word[0] = v; }

// Index of the position or per-channel value a row works on.
int axis_of(context &c)
{
    // Code 86 lies in the NQ7GetPosition block that starts at 84, so its channel is 2. The other
    // families fix the position in the row: LX9GetPosition2 has axis 1.
    if (fam_of(c) == FAMILY_NQ7) return c.channel;
    return c.e.row->axis;
}

int32_t mode_max(family f) { return f == FAMILY_LX9 ? 7 : 3; }
int32_t output_max(family f) { return f == FAMILY_LX9 ? 65535 : 255; }

// --- bus management -------------------------------------------------------

int32_t cmd_initialize(context &c)
{
    // Both words are checked before bus_initialise, so a refused call leaves the bus as it was.
    // The row has no NEEDS_INIT, so the command is also accepted on a bus that is already
    // initialised.
    if (!in_range(c.e.w4, 1, 99))
        return fail(c, RESULT_OUT_OF_RANGE, "InitializeKOB: comm port %d out of range 1..99", (int)c.e.w4);
    if (!in_range(c.e.w8, 0, 1))
        return fail(c, RESULT_OUT_OF_RANGE, "InitializeKOB: analog flag %d out of range 0..1", (int)c.e.w8);
    bus_initialise(c.s.b, c.e.w4, c.e.w8 == 1, c.now);
    return 0;
}

int32_t cmd_is_initialized(context &c)
{
    return answer(c, c.s.b.initialised ? 1 : 0, "bus initialised on COM%d", (int)c.s.b.port);
}

// The port number itself is the result code. CloseKOB leaves the old number in the state, hence
// the test of the flag, which makes the answer 0 then.
int32_t cmd_comm_port(context &c)
{
    return answer(c, c.s.b.initialised ? c.s.b.port : 0, "comm port: COM%d", (int)c.s.b.port);
}

int32_t cmd_is_analog(context &c)
{
    return answer(c, c.s.b.initialised && c.s.b.analog ? 1 : 0, "bus is analog");
}

// Works before InitializeKOB too, since it counts the devices of the setup and its row has no
// flags.
int32_t cmd_device_count(context &c)
{
    return answer(c, c.s.b.setup.count, "number of devices: %d", c.s.b.setup.count);
}

// The result is only 1 or 0; the number of moving positions goes into the message.
int32_t cmd_busy(context &c)
{
    int moving = c.s.b.initialised ? bus_moving_positions(c.s.b) : 0;
    return answer(c, moving ? 1 : 0, "busy: %d position(s) moving", moving);
}

// Bit 1 is a Q4 while the Q4 devices sleep, bit 2 at least one stopped position, bit 4 at least
// one moving position. An LX9 with one position stopped and the other moving gives 2 + 4 = 6. A
// family without positions gets 0, as the loop does not run.
int32_t device_status(context &c)
{
    const device_state &st = state_of(c);
    int32_t bits = 0;
    bool stopped = false, moving = false;
    for (int a = 0; a < family_axes(fam_of(c)); a++) {
        stopped = stopped || !st.pos[a].running;
        moving = moving || axis_moving(st.pos[a]);
    }
    if (fam_of(c) == FAMILY_Q4 && c.s.b.q4_asleep) bits |= 1;
    if (stopped) bits |= 2;
    if (moving) bits |= 4;
    return bits;
}

int32_t cmd_device_info(context &c)
{
    const device_setup &d = setup_of(c);
    int32_t *w = c.e.r.word;
    w[0] = d.fam;
    w[1] = d.model;
    w[2] = d.serial;
    w[3] = d.version;
    // GetDeviceInfo and GetAllDeviceInfo share this handler; nwords, which read_request took from
    // the row, tells them apart.
    if (c.e.r.nwords == KOB_REPLY_WORDS_MAX) {   // GetAllDeviceInfo: offsets 24..36
        w[4] = state_of(c).address;
        w[5] = family_axes(d.fam);
        w[6] = c.s.b.baud;
        w[7] = device_status(c);
    }
    return 0;
}

// Changes the current address in the state and leaves the one in the setup. Later requests have to
// use the new address.
int32_t cmd_set_address(context &c)
{
    if (!in_range(c.e.w8, ADDRESS_MIN, ADDRESS_MAX))
        return out_of_range(c, "address", ADDRESS_MIN, ADDRESS_MAX);
    int other = bus_find(c.s.b, c.e.w8);
    // Giving a device the address it already has is accepted: bus_find then returns c.dev itself.
    if (other >= 0 && other != c.dev)
        return fail(c, RESULT_ADDRESS_IN_USE, "SetDeviceAddress: address %d is in use by %s",
                    (int)c.e.w8, family_article(c.s.b.setup.dev[other].fam));
    state_of(c).address = c.e.w8;
    return 0;
}

// The rate comes in w4, because this command names no device.
int32_t cmd_baud_rate(context &c)
{
    if (!baud_rate_valid(c.e.w4))
        return fail(c, RESULT_OUT_OF_RANGE, "SetBaudRate: baud rate %d not supported (%s)",
                    (int)c.e.w4, BAUD_RATES_TEXT);
    c.s.b.baud = c.e.w4;
    return 0;
}

int32_t cmd_reset(context &c)
{
    bus_reset(c.s.b, c.now);
    return 0;
}

// Clears only the flag. Device states, the Q4 sleep flag and the client list stay, while rows with
// NEEDS_INIT are refused until the next InitializeKOB.
int32_t cmd_close(context &c)
{
    c.s.b.initialised = false;
    return 0;
}

// Raw commands: an echo device. Reply byte i is request byte i while i is
// below the request count, then 0.
int32_t cmd_raw(context &c)
{
    // A negative count is taken as 0. The upper limits must be checked before the copy: in bounds
    // the writes to r.raw, out the reads from the block. With out 2 and in 4 the reply is request
    // bytes 0 and 1, then two zeros.
    int32_t out = c.e.w4 < 0 ? 0 : c.e.w4, in = c.e.w8 < 0 ? 0 : c.e.w8;
    if (out > KOB_RAW_REQUEST_BYTES)
        return fail(c, RESULT_OUT_OF_RANGE, "%s: sizeout %d out of range 0..%d", c.e.row->name, (int)out, KOB_RAW_REQUEST_BYTES);
    if (in > KOB_RAW_REPLY_BYTES)
        return fail(c, RESULT_OUT_OF_RANGE, "%s: sizein %d out of range 0..%d", c.e.row->name, (int)in, KOB_RAW_REPLY_BYTES);
    // Set only once the checks have passed. Raw reply and message both start at offset 512, and
    // this keeps a refused command from sending raw bytes along with its text.
    c.e.r.nraw = in;
    for (int i = 0; i < in; i++) c.e.r.raw[i] = i < out ? c.block[KOB_OFF_RAW_REQUEST + i] : 0;
    return 0;
}

// --- Q4 --------------------------------------------------------------------

int32_t cmd_q4_strobe(context &c)
{
    c.s.b.strobes++;
    return 0;
}

// One flag for the whole bus, not one per device. check_request then refuses the other Q4
// commands.
int32_t cmd_q4_sleep(context &c)
{
    c.s.b.q4_asleep = true;
    return 0;
}

int32_t cmd_q4_wakeup(context &c)
{
    c.s.b.q4_asleep = false;
    return 0;
}

// Serves Q4 and LX9: sets each position the family has to 0, all at the same time.
int32_t cmd_set_origin(context &c)
{
    for (int a = 0; a < family_axes(fam_of(c)); a++) axis_set(state_of(c).pos[a], 0, c.now);
    return 0;
}

// Position 0 is enough, because the row admits only a Q4, which has one.
int32_t cmd_stop_clocks(context &c)
{
    axis_stop(state_of(c).pos[0], c.now);
    return 0;
}

int32_t cmd_restart_clocks(context &c)
{
    axis_restart(state_of(c).pos[0], c.now);
    return 0;
}

// --- values shared by several families -------------------------------------

int32_t cmd_get_mode(context &c)
{
    const device_state &st = state_of(c);
    // A volatile mode hides the stored one without replacing it: with mode 1 and then volatile
    // mode 3 this replies 3, while st.mode is still 1.
    put(c, st.volatile_mode_set ? st.volatile_mode : st.mode);
    return 0;
}

int32_t cmd_set_mode(context &c)
{
    if (!in_range(c.e.w8, 0, mode_max(fam_of(c)))) return out_of_range(c, "mode", 0, mode_max(fam_of(c)));
    state_of(c).mode = c.e.w8;
    // Without this, cmd_get_mode would go on replying an earlier volatile mode instead of the one
    // just set.
    state_of(c).volatile_mode_set = false;
    return 0;
}

int32_t cmd_set_mode_volatile(context &c)
{
    if (!in_range(c.e.w8, 0, mode_max(fam_of(c)))) return out_of_range(c, "mode", 0, mode_max(fam_of(c)));
    state_of(c).volatile_mode = c.e.w8;
    state_of(c).volatile_mode_set = true;
    return 0;
}

int32_t cmd_get_resolution(context &c)
{
    // Per channel on an NQ7. The Q4 and LX9 rows have axis 0, so those devices use one resolution
    // for the whole device.
    put(c, state_of(c).resolution[axis_of(c)]);
    return 0;
}

int32_t cmd_set_resolution(context &c)
{
    if (!in_range(c.e.w8, 1, 16)) return out_of_range(c, "resolution", 1, 16);
    state_of(c).resolution[axis_of(c)] = c.e.w8;
    return 0;
}

int32_t cmd_get_position(context &c)
{
    put(c, axis_read(state_of(c).pos[axis_of(c)], c.now));
    return 0;
}

int32_t cmd_set_position(context &c)
{
    axis_set(state_of(c).pos[axis_of(c)], c.e.w8, c.now);
    return 0;
}

int32_t cmd_get_input(context &c)
{
    // With loopback the input follows the output: after P6SetOutput with 37, P6GetInput replies
    // 37. Otherwise the value comes from the setup.
    put(c, setup_of(c).input_loopback ? state_of(c).output : setup_of(c).input);
    return 0;
}

int32_t cmd_set_output(context &c)
{
    if (!in_range(c.e.w8, 0, output_max(fam_of(c)))) return out_of_range(c, "output", 0, output_max(fam_of(c)));
    state_of(c).output = c.e.w8;
    return 0;
}

// --- P6 --------------------------------------------------------------------

int32_t cmd_set_motors(context &c)
{
    if (!in_range(c.e.w8, 0, 15)) return out_of_range(c, "motors", 0, 15);
    state_of(c).motors = c.e.w8;
    return 0;
}

// Kept apart from output, which does not change here, so a loopback input does not show this
// value.
int32_t cmd_set_initial_output(context &c)
{
    if (!in_range(c.e.w8, 0, 255)) return out_of_range(c, "initial output", 0, 255);
    state_of(c).initial_output = c.e.w8;
    return 0;
}

int32_t cmd_set_initial_motors(context &c)
{
    if (!in_range(c.e.w8, 0, 15)) return out_of_range(c, "initial motors", 0, 15);
    state_of(c).initial_motors = c.e.w8;
    return 0;
}

// --- NQ7 -------------------------------------------------------------------

int32_t cmd_nq7_reset(context &c)
{
    device_state &st = state_of(c);
    const device_setup &d = setup_of(c);
    axis_set(st.pos[c.channel], 0, c.now);
    st.resolution[c.channel] = d.resolution[c.channel];
    st.cmr[c.channel] = d.cmr[c.channel];
    return 0;
}

int32_t cmd_get_cmr(context &c)
{
    put(c, state_of(c).cmr[c.channel]);
    return 0;
}

int32_t cmd_set_cmr(context &c)
{
    if (!in_range(c.e.w8, 0, 255)) return out_of_range(c, "cmr", 0, 255);
    state_of(c).cmr[c.channel] = c.e.w8;
    return 0;
}

int32_t cmd_all_positions(context &c)
{
    // One value of now for all four, so the positions belong to the same moment.
    for (int ch = 0; ch < 4; ch++) c.e.r.word[ch] = axis_read(state_of(c).pos[ch], c.now);
    return 0;
}

// Replies the values in rising order, which loses the channel each came from: 5, 2, 9, 1 becomes
// 1, 2, 5, 9.
int32_t cmd_all_positions_ordered(context &c)
{
    int32_t *w = c.e.r.word;
    cmd_all_positions(c);
    for (int i = 1; i < 4; i++)   // insertion sort of four words
        for (int j = i; j > 0 && w[j - 1] > w[j]; j--) {
            int32_t t = w[j];
            w[j] = w[j - 1];
            w[j - 1] = t;
        }
    return 0;
}

// --- clients -------------------------------------------------------------

int32_t cmd_register(context &c)
{
    server &s = c.s;
    // Tested before the slot is taken, since nclients is the index of the next free one. Ids are
    // not compared: a client that registers twice holds two slots and needs two Unregister
    // commands.
    if (s.nclients == CLIENTS_MAX) return fail(c, RESULT_CLIENTS_FULL, "client list full (%d clients)", CLIENTS_MAX);
    client &cl = s.clients[s.nclients++];
    cl.id = c.e.w4;
    // At most 127 characters in the 128-byte slot; a client that leaves no
    // NUL in it gets its first 127 kept.
    memcpy(cl.caption, c.block + KOB_OFF_CAPTION, KOB_CAPTION_SIZE);
    cl.caption[KOB_CAPTION_SIZE - 1] = 0;
    s.ever_registered = true;
    s.idle = false;
    return 0;
}

int32_t cmd_unregister(context &c)
{
    server &s = c.s;
    // Removes one entry with the id, the one at the highest index, and moves the last entry into
    // the gap, so the order is not kept: A, B, C without A becomes C, B.
    for (int i = s.nclients - 1; i >= 0; i--)
        if (s.clients[i].id == c.e.w4) {
            s.clients[i] = s.clients[--s.nclients];
            break;
        }
    // Also worked out when the id was not found. ever_registered keeps a server that has had no
    // client yet from counting as idle.
    s.idle = s.ever_registered && s.nclients == 0;
    return 0;
}

const unsigned D = NEEDS_INIT | ON_DEVICE;

// ORDER: rising codes; find_row relies on nothing but the code ranges.
const command_row rows[] = {
    {2, 1, "InitializeKOB", FAMILY_NONE, 0, 0, 0, cmd_initialize},
    {3, 1, "IsInitialized", FAMILY_NONE, 0, 0, 0, cmd_is_initialized},
    {4, 1, "GetCommPort", FAMILY_NONE, 0, 0, 0, cmd_comm_port},
    {5, 1, "IsAnalog", FAMILY_NONE, 0, 0, 0, cmd_is_analog},
    {6, 1, "GetNumberOfDevices", FAMILY_NONE, 0, 0, 0, cmd_device_count},
    {7, 1, "GetDeviceInfo", FAMILY_NONE, D, 4, 0, cmd_device_info},
    {8, 1, "SetDeviceAddress", FAMILY_NONE, D, 0, 0, cmd_set_address},
    {9, 1, "SetBaudRate", FAMILY_NONE, NEEDS_INIT, 0, 0, cmd_baud_rate},
    {10, 1, "ResetKOB", FAMILY_NONE, NEEDS_INIT, 0, 0, cmd_reset},
    {11, 1, "GetBusyStatus", FAMILY_NONE, 0, 0, 0, cmd_busy},
    {12, 1, "CloseKOB", FAMILY_NONE, 0, 0, 0, cmd_close},
    {13, 1, "Mcommand", FAMILY_NONE, NEEDS_INIT, 0, 0, cmd_raw},
    {14, 1, "McommandLong", FAMILY_NONE, NEEDS_INIT, 0, 0, cmd_raw},
    {16, 1, "GetAllDeviceInfo", FAMILY_NONE, D, 8, 0, cmd_device_info},
    {20, 1, "Q4SetStrobe", FAMILY_Q4, NEEDS_INIT, 0, 0, cmd_q4_strobe},
    {21, 1, "Q4SetSleep", FAMILY_Q4, NEEDS_INIT, 0, 0, cmd_q4_sleep},
    {22, 1, "Q4SetWakeup", FAMILY_Q4, NEEDS_INIT, 0, 0, cmd_q4_wakeup},
    {23, 1, "Q4SetOrigin", FAMILY_Q4, D, 0, 0, cmd_set_origin},
    {24, 1, "Q4GetMode", FAMILY_Q4, D, 1, 0, cmd_get_mode},
    {25, 1, "Q4SetMode", FAMILY_Q4, D, 0, 0, cmd_set_mode},
    {26, 1, "Q4GetResolution", FAMILY_Q4, D, 1, 0, cmd_get_resolution},
    {27, 1, "Q4SetResolution", FAMILY_Q4, D, 0, 0, cmd_set_resolution},
    {28, 1, "Q4GetPosition", FAMILY_Q4, D, 1, 0, cmd_get_position},
    {29, 1, "Q4SetPosition", FAMILY_Q4, D, 0, 0, cmd_set_position},
    {30, 1, "Q4StopClocks", FAMILY_Q4, D, 0, 0, cmd_stop_clocks},
    {31, 1, "Q4RestartClocks", FAMILY_Q4, D, 0, 0, cmd_restart_clocks},
    {40, 1, "P6GetInput", FAMILY_P6, D, 1, 0, cmd_get_input},
    {41, 1, "P6SetOutput", FAMILY_P6, D, 0, 0, cmd_set_output},
    {42, 1, "P6SetMotors", FAMILY_P6, D, 0, 0, cmd_set_motors},
    {43, 1, "P6SetInitialOutput", FAMILY_P6, D, 0, 0, cmd_set_initial_output},
    {44, 1, "P6SetInitialMotors", FAMILY_P6, D, 0, 0, cmd_set_initial_motors},
    {51, 1, "LX9GetPosition1", FAMILY_LX9, D, 1, 0, cmd_get_position},
    {52, 1, "LX9GetPosition2", FAMILY_LX9, D, 1, 1, cmd_get_position},
    {53, 1, "LX9SetOrigin", FAMILY_LX9, D, 0, 0, cmd_set_origin},
    {54, 1, "LX9GetMode", FAMILY_LX9, D, 1, 0, cmd_get_mode},
    {55, 1, "LX9SetMode", FAMILY_LX9, D, 0, 0, cmd_set_mode},
    {56, 1, "LX9GetResolution", FAMILY_LX9, D, 1, 0, cmd_get_resolution},
    {57, 1, "LX9SetResolution", FAMILY_LX9, D, 0, 0, cmd_set_resolution},
    {58, 1, "LX9SetPosition1", FAMILY_LX9, D, 0, 0, cmd_set_position},
    {60, 1, "LX9GetInput", FAMILY_LX9, D, 1, 0, cmd_get_input},
    {61, 1, "LX9SetOutput", FAMILY_LX9, D, 0, 0, cmd_set_output},
    {62, 1, "LX9SetPosition2", FAMILY_LX9, D, 0, 1, cmd_set_position},
    {70, 1, "NQ7GetMode", FAMILY_NQ7, D, 1, 0, cmd_get_mode},
    {71, 1, "NQ7SetMode", FAMILY_NQ7, D, 0, 0, cmd_set_mode},
    {72, 4, "NQ7Reset", FAMILY_NQ7, D, 0, 0, cmd_nq7_reset},
    {76, 4, "NQ7GetResolution", FAMILY_NQ7, D, 1, 0, cmd_get_resolution},
    {80, 4, "NQ7SetResolution", FAMILY_NQ7, D, 0, 0, cmd_set_resolution},
    {84, 4, "NQ7GetPosition", FAMILY_NQ7, D, 1, 0, cmd_get_position},
    {88, 4, "NQ7SetPosition", FAMILY_NQ7, D, 0, 0, cmd_set_position},
    {92, 4, "NQ7SetCMR", FAMILY_NQ7, D, 0, 0, cmd_set_cmr},
    {96, 4, "NQ7GetCMR", FAMILY_NQ7, D, 1, 0, cmd_get_cmr},
    {100, 1, "NQ7GetAllPositions", FAMILY_NQ7, D, 4, 0, cmd_all_positions},
    {101, 1, "NQ7SetModeVolatile", FAMILY_NQ7, D, 0, 0, cmd_set_mode_volatile},
    {102, 1, "NQ7GetAllPositionsOrdered", FAMILY_NQ7, D, 4, 0, cmd_all_positions_ordered},
    {KOB_CMD_REGISTER, 1, "Register", FAMILY_NONE, 0, 0, 0, cmd_register},
    {KOB_CMD_UNREGISTER, 1, "Unregister", FAMILY_NONE, 0, 0, 0, cmd_unregister},
};

const command_row *find_row(int32_t code)
{
    // A row covers span codes from its own: 72 with span 4 takes 72..75.
    for (const command_row &r : rows)
        if (code >= r.code && code < r.code + r.span) return &r;
    return nullptr;
}

// The checks every device command shares, in the order a user fixes them.
int32_t check_request(context &c)
{
    const command_row &row = *c.e.row;
    // Comes first, so on an uninitialised bus the caller is told to initialise, whatever address
    // it sent.
    if ((row.flags & NEEDS_INIT) && !c.s.b.initialised)
        return fail(c, RESULT_NOT_INITIALISED, "bus not initialised: call InitializeKOB first (%s)", row.name);
    if (row.flags & ON_DEVICE) {
        // Sets c.dev for the handler as well as for the checks below.
        c.dev = bus_find(c.s.b, c.e.w4);
        if (c.dev < 0) return fail(c, RESULT_NO_DEVICE, "no device at address %d (%s)", (int)c.e.w4, row.name);
        family f = fam_of(c);
        if (row.fam != FAMILY_NONE && row.fam != f)
            return fail(c, RESULT_WRONG_FAMILY, "device at address %d is %s, not %s (%s)", (int)c.e.w4,
                        family_article(f), family_article(row.fam), row.name);
    }
    // Goes by the row's family, so GetAllDeviceInfo still works on a sleeping Q4 and can report
    // the sleep bit. Sleep and wakeup are let through, or Q4SetWakeup could not end the sleep.
    if (row.fam == FAMILY_Q4 && c.s.b.q4_asleep && row.fn != cmd_q4_sleep && row.fn != cmd_q4_wakeup) {
        // Q4SetStrobe carries no device address, so its text names none.
        if (c.dev < 0) return fail(c, RESULT_ASLEEP, "Q4 devices are asleep: call Q4SetWakeup (%s)", row.name);
        return fail(c, RESULT_ASLEEP, "Q4 device at address %d is asleep: call Q4SetWakeup (%s)", (int)c.e.w4,
                    row.name);
    }
    return 0;
}

// Fills the request side of e and clears the reply side. e.row is null for an unknown code, which
// callers have to test before they use it.
void read_request(const uint8_t *block, exchange &e)
{
    e.code = kob_block_word(block, KOB_OFF_CODE);
    e.w4 = kob_block_word(block, KOB_OFF_WORD4);
    e.w8 = kob_block_word(block, KOB_OFF_WORD8);
    e.row = find_row(e.code);
    // Handlers check before they write, so a failed Get still replies its
    // words, as zeros rather than the stale request words in the block.
    memset(&e.r, 0, sizeof e.r);
    // Has to follow the memset, which would clear it.
    e.r.nwords = e.row ? e.row->reply_words : 0;
}

}  // namespace

void server_load(server &s, const bus_setup &setup, int64_t now_ns)
{
    // Empties the client list and clears both client flags. It must come before bus_load, whose
    // work it would wipe out.
    memset(&s, 0, sizeof s);
    bus_load(s.b, setup, now_ns);
}

void handle_request(server &s, const uint8_t *block, int64_t now_ns, exchange &e)
{
    read_request(block, e);
    // The last value is the channel: the distance from the row's first code, 0 for a row of span
    // 1.
    context c{s, block, e, now_ns, -1, e.row ? (int)(e.code - e.row->code) : 0};
    // check_request reads the row, so an unknown code must end here.
    if (!e.row) {
        e.r.result = fail(c, RESULT_UNKNOWN_COMMAND, "unknown command code %d", (int)e.code);
        return;
    }
    int32_t result = check_request(c);
    if (result == 0) result = e.row->fn(c);
    e.r.result = result;
}

// The result takes the place of the request code, so the request must have been read before this
// runs. Reply words go out whatever the result is.
void write_reply(uint8_t *block, const reply &r)
{
    kob_block_set_word(block, KOB_OFF_CODE, r.result);
    for (int i = 0; i < r.nwords; i++) kob_block_set_word(block, KOB_OFF_REPLY_WORDS + 4 * i, r.word[i]);
    if (r.nraw > 0) memcpy(block + KOB_OFF_RAW_REPLY, r.raw, (size_t)r.nraw);
    if (r.result != 0) {
        // Stops one short of the text area so that the NUL written at n still lies inside it.
        size_t n = strnlen(r.message, KOB_REPLY_TEXT_SIZE - 1);
        memcpy(block + KOB_OFF_REPLY_TEXT, r.message, n);
        block[KOB_OFF_REPLY_TEXT + n] = 0;
    }
}

// Each code of a channel block gives the block's name: 85 is NQ7GetPosition, like 84.
const char *command_name(int32_t code)
{
    const command_row *r = find_row(code);
    return r ? r->name : nullptr;
}

// Looks in the library's own command table, not in the rows above.
int command_request_words(int32_t code)
{
    const kob_command *c = kob_command_of(code);
    return c ? kob_command_words(*c) : -1;
}

// For a channel block this is the code of channel 0: NQ7GetPosition gives 84.
int32_t command_code(const char *name)
{
    for (const command_row &r : rows)
        if (strcasecmp(r.name, name) == 0) return r.code;
    return -1;
}

action serve_request(server &s, const uint8_t *block, int64_t now_ns, const fault_rule *rules, int nrules,
                     exchange &e)
{
    action a{true, 0, false};
    const fault_rule *failure = nullptr;
    int32_t code = kob_block_word(block, KOB_OFF_CODE);
    // Rules apply in list order: the last DELAY counts, the first FAIL counts, and one NO_ANSWER
    // is enough. Delays of 50 and then 200 for the same code give 200.
    for (int i = 0; i < nrules; i++) {
        if (rules[i].code != code) continue;
        if (rules[i].kind == FAULT_NO_ANSWER) a.answer = false;
        if (rules[i].kind == FAULT_DELAY) a.delay_ms = rules[i].delay_ms;
        if (rules[i].kind == FAULT_FAIL && !failure) failure = &rules[i];
    }
    if (!failure) {
        // Runs even when a rule withholds or delays the answer: the state changes now, only the
        // reply is affected.
        handle_request(s, block, now_ns, e);
        return a;
    }
    // Needed for nwords, so that a forced failure sends the same number of words as a real one,
    // all zero.
    read_request(block, e);
    e.r.result = failure->result;
    memcpy(e.r.message, failure->message, sizeof e.r.message);
    e.r.message[KOB_REPLY_TEXT_SIZE - 1] = 0;
    a.failed = true;
    return a;
}

}  // namespace kobsim
