// The 55 exports as rows: name, parameters in call order, the call itself.
#include "commands.h"

#include <string.h>
#include <strings.h>

namespace kobctl {

namespace {

// Short names for the parameter lists that recur.
const param DEV = {"device", IN_INT};
const param CH = {"channel", IN_INT};
// The name pointer is stored as given, not copied, and the rows live in a static table, so pass
// only string literals or other text that lives as long.
param in(const char *n) { return {n, IN_INT}; }
param out(const char *n) { return {n, OUT_INT}; }

// The index is the parameter's place in the row's list, in-parameters and out-parameters counted
// together. In NQ7GetPosition the device is word 0, the channel word 1 and the position word 2,
// hence W(0), W(1), P(2). Inserting a parameter into a row shifts every index after it. The frame
// has ten words; the longest row, GetAllDeviceInfo, uses 0 to 8.
#define W(i) f.word[i]
#define P(i) &f.word[i]
// The lambda captures nothing, which is what lets it convert to the plain function pointer in
// command::call; an expression that used a local variable would not compile. The (void)f keeps
// rows without parameters, such as IsInitialized, free of an unused-parameter warning. Commas
// inside the call's own parentheses do not split the macro argument.
#define CALL(expr) [](call_frame &f) -> int32_t { (void)f; return expr; }

// The rows are built on the first call and stay unchanged until the program ends. Callers may
// therefore keep references to the vector and the row pointers that find_command returns.
const std::vector<command> &table()
{
    // Each row must agree with itself: the parameter kinds tell the caller how to fill the frame,
    // and the call expression reads the same positions back. A wrong kind or index still compiles,
    // because W(i) and P(i) reach any word of the frame. The raw commands take their buffers from
    // the frame but their sizes from words 1 and 3, the places of sizeout and sizein in the list.
    static const std::vector<command> rows = {
        // ---- error text
        {"GetLastErrorText", {{"text", OUT_TEXT}}, CALL(GetLastErrorText(f.text)),
         "message of the last failure (in a new process: the banner)"},
        // ---- bus management
        {"InitializeKOB", {in("value1"), in("value2")}, CALL(InitializeKOB(W(0), W(1))),
         "initialise the bus (reply wait 25 s)"},
        {"IsInitialized", {}, CALL(IsInitialized()), "the server's answer is the status"},
        {"GetCommPort", {}, CALL(GetCommPort()), "the server's answer is the status"},
        {"IsAnalog", {}, CALL(IsAnalog()), "the server's answer is the status"},
        {"GetNumberOfDevices", {}, CALL(GetNumberOfDevices()), "the server's answer is the status"},
        {"GetDeviceInfo", {DEV, out("info1"), out("info2"), out("info3"), out("info4")},
         CALL(GetDeviceInfo(W(0), P(1), P(2), P(3), P(4))), "four information words"},
        {"SetDeviceAddress", {DEV, in("address")}, CALL(SetDeviceAddress(W(0), W(1))),
         "give a device a new address"},
        {"SetBaudRate", {in("baudRate")}, CALL(SetBaudRate(W(0))), "set the bus baud rate"},
        {"ResetKOB", {}, CALL(ResetKOB()), "reset the bus"},
        {"GetBusyStatus", {}, CALL(GetBusyStatus()), "the server's answer is the status"},
        {"CloseKOB", {}, CALL(CloseKOB()), "close the bus"},
        // ---- raw commands
        {"Mcommand", {{"command", IN_BYTES}, in("sizeout"), {"reply", OUT_BYTES}, in("sizein")},
         CALL(Mcommand(f.bytes_in.data(), W(1), f.bytes_out, W(3))),
         "raw command bytes, e.g. 0x10,0x01 (reply wait 10 s)"},
        {"McommandLong", {{"command", IN_LONGS}, in("sizeout"), {"reply", OUT_LONGS}, in("sizein")},
         CALL(McommandLong(f.longs_in.data(), W(1), f.longs_out, W(3))),
         "raw command, one byte per 32-bit element"},
        {"GetAllDeviceInfo",
         {DEV, out("info1"), out("info2"), out("info3"), out("info4"), out("info5"),
          out("info6"), out("info7"), out("info8")},
         CALL(GetAllDeviceInfo(W(0), P(1), P(2), P(3), P(4), P(5), P(6), P(7), P(8))),
         "eight information words"},
        // ---- Q4
        {"Q4SetStrobe", {}, CALL(Q4SetStrobe()), ""},
        {"Q4SetSleep", {}, CALL(Q4SetSleep()), ""},
        {"Q4SetWakeup", {}, CALL(Q4SetWakeup()), ""},
        {"Q4SetOrigin", {DEV}, CALL(Q4SetOrigin(W(0))), ""},
        {"Q4GetMode", {DEV, out("mode")}, CALL(Q4GetMode(W(0), P(1))), ""},
        {"Q4SetMode", {DEV, in("mode")}, CALL(Q4SetMode(W(0), W(1))), ""},
        {"Q4GetResolution", {DEV, out("resolution")}, CALL(Q4GetResolution(W(0), P(1))), ""},
        {"Q4SetResolution", {DEV, in("resolution")}, CALL(Q4SetResolution(W(0), W(1))), ""},
        {"Q4GetPosition", {DEV, out("position")}, CALL(Q4GetPosition(W(0), P(1))), ""},
        {"Q4SetPosition", {DEV, in("position")}, CALL(Q4SetPosition(W(0), W(1))), ""},
        // ---- P6
        {"P6GetInput", {DEV, out("input")}, CALL(P6GetInput(W(0), P(1))), ""},
        {"P6SetOutput", {DEV, in("output")}, CALL(P6SetOutput(W(0), W(1))), ""},
        {"P6SetMotors", {DEV, in("motors")}, CALL(P6SetMotors(W(0), W(1))), ""},
        {"P6SetInitialOutput", {DEV, in("initialOutput")}, CALL(P6SetInitialOutput(W(0), W(1))), ""},
        {"P6SetInitialMotors", {DEV, in("initialMotors")}, CALL(P6SetInitialMotors(W(0), W(1))), ""},
        // ---- LX9
        {"LX9GetPosition1", {DEV, out("position")}, CALL(LX9GetPosition1(W(0), P(1))), ""},
        {"LX9GetPosition2", {DEV, out("position")}, CALL(LX9GetPosition2(W(0), P(1))), ""},
        {"LX9SetOrigin", {DEV}, CALL(LX9SetOrigin(W(0))), ""},
        {"LX9GetMode", {DEV, out("mode")}, CALL(LX9GetMode(W(0), P(1))), ""},
        {"LX9SetMode", {DEV, in("mode")}, CALL(LX9SetMode(W(0), W(1))), ""},
        {"LX9GetResolution", {DEV, out("resolution")}, CALL(LX9GetResolution(W(0), P(1))), ""},
        {"LX9SetResolution", {DEV, in("resolution")}, CALL(LX9SetResolution(W(0), W(1))), ""},
        {"LX9SetPosition1", {DEV, in("position")}, CALL(LX9SetPosition1(W(0), W(1))), ""},
        {"LX9GetInput", {DEV, out("input")}, CALL(LX9GetInput(W(0), P(1))), ""},
        {"LX9SetOutput", {DEV, in("output")}, CALL(LX9SetOutput(W(0), W(1))), ""},
        {"LX9SetPosition2", {DEV, in("position")}, CALL(LX9SetPosition2(W(0), W(1))), ""},
        // ---- NQ7
        {"NQ7GetMode", {DEV, out("mode")}, CALL(NQ7GetMode(W(0), P(1))), ""},
        {"NQ7SetMode", {DEV, in("mode")}, CALL(NQ7SetMode(W(0), W(1))), ""},
        {"NQ7Reset", {DEV, CH}, CALL(NQ7Reset(W(0), W(1))), "channel 0..3"},
        {"NQ7GetResolution", {DEV, CH, out("resolution")}, CALL(NQ7GetResolution(W(0), W(1), P(2))), "channel 0..3"},
        {"NQ7SetResolution", {DEV, CH, in("resolution")}, CALL(NQ7SetResolution(W(0), W(1), W(2))), "channel 0..3"},
        {"NQ7GetPosition", {DEV, CH, out("position")}, CALL(NQ7GetPosition(W(0), W(1), P(2))), "channel 0..3"},
        {"NQ7SetPosition", {DEV, CH, in("position")}, CALL(NQ7SetPosition(W(0), W(1), W(2))), "channel 0..3"},
        {"NQ7SetCMR", {DEV, CH, in("cmr")}, CALL(NQ7SetCMR(W(0), W(1), W(2))), "channel 0..3"},
        {"NQ7GetCMR", {DEV, CH, out("cmr")}, CALL(NQ7GetCMR(W(0), W(1), P(2))), "channel 0..3"},
        {"NQ7GetAllPositions", {DEV, out("position1"), out("position2"), out("position3"), out("position4")},
         CALL(NQ7GetAllPositions(W(0), P(1), P(2), P(3), P(4))), ""},
        {"NQ7SetModeVolatile", {DEV, in("mode")}, CALL(NQ7SetModeVolatile(W(0), W(1))), ""},
        {"NQ7GetAllPositionsOrdered", {DEV, out("position1"), out("position2"), out("position3"), out("position4")},
         CALL(NQ7GetAllPositionsOrdered(W(0), P(1), P(2), P(3), P(4))), ""},
        {"Q4StopClocks", {DEV}, CALL(Q4StopClocks(W(0))), ""},
        {"Q4RestartClocks", {DEV}, CALL(Q4RestartClocks(W(0))), ""},
    };
    return rows;
}

#undef W
#undef P
#undef CALL

} // namespace

// The header promises ordinal order, not grouping by device family: the two Q4 clock calls stand
// last, after the NQ7 rows. Place a new row by its ordinal.
const std::vector<command> &commands() { return table(); }

// Compares whole names without regard to case: "nq7setposition" finds NQ7SetPosition, while a mere
// beginning such as "NQ7Set" finds nothing.
const command *find_command(const std::string &name)
{
    // The loop variable has to be a reference, because its address is returned; the address of a
    // copy would dangle as soon as the loop moved on.
    for (const command &c : table())
        if (strcasecmp(c.name, name.c_str()) == 0)
            return &c;
    // An empty name ends here too, since no row has one.
    return nullptr;
}

// Unlike find_command this match is case-sensitive, so the name must be spelt as in the row. The
// result is also the index of the parameter's word in call_frame: "sizein" of Mcommand gives 3,
// the word its call reads as W(3).
int param_index(const command &c, const char *name)
{
    for (size_t i = 0; i < c.params.size(); ++i)
        if (strcmp(c.params[i].name, name) == 0)
            return (int)i;
    // Test for -1 before using the result as an index into call_frame::word.
    return -1;
}

} // namespace kobctl
