// Command handling of the simulator, driven through the request block the
// way the Win32 loop drives it.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_bus.h"
#include "kob/block.h"
#include "commands.h"
#include "kob/commands.h"
#include "exports.h"

using namespace kobsim;

namespace {

// Time is counted in nanoseconds, so products with it need 64 bits.
const int64_t SECOND = 1000000000;
const int32_t STALE = 0x5A5A5A5A;   // what a previous exchange left in the block

// Googletest builds a new fixture for each test, so a test starts with the default bus, a zeroed
// block and no clients. The clock stands still unless a test adds to now.
struct SimCommands : ::testing::Test {
    server s;
    uint8_t block[KOB_BLOCK_MIN_SIZE];
    // Not zero, so that a start time ignored by mistake shows: device 2, at 100 counts a second,
    // would be 700 counts off.
    int64_t now = 7 * SECOND;

    void SetUp() override
    {
        // Loading does not initialise the bus: device commands are refused until init() has run.
        server_load(s, default_bus_setup(), now);
        memset(block, 0, sizeof block);
    }

    // Plays one exchange: request words in, command handled, reply written over the same block.
    // The result lands where the code was, so the code must be written anew for each request.
    // Words a test leaves out hold STALE, and a command that wrongly reads one meets a value far
    // out of range. Fault rules play no part here, as those go through serve_request.
    reply call(int32_t code, int32_t w4 = STALE, int32_t w8 = STALE)
    {
        kob_block_set_word(block, KOB_OFF_CODE, code);
        kob_block_set_word(block, KOB_OFF_WORD4, w4);
        kob_block_set_word(block, KOB_OFF_WORD8, w8);
        exchange e;
        handle_request(s, block, now, e);
        write_reply(block, e.r);
        return e.r;
    }

    // A failed ASSERT in a helper leaves the helper, not the test, which then runs on with a bus
    // that is not initialised.
    void init(int32_t port = 1, int32_t analog = 0) { ASSERT_EQ(call(2, port, analog).result, 0); }
    int32_t word(unsigned offset) const { return kob_block_word(block, offset); }
    // A success writes no text, so after one this still returns the message of an earlier failure.
    // Check the result first.
    std::string text() const { return std::string((const char *)block + KOB_OFF_REPLY_TEXT); }

    // A Get command's answer (offset 8), checked to succeed.
    int32_t get(int32_t code, int32_t device)
    {
        // The STALE in word 8 is what the reply word has to replace.
        reply r = call(code, device, STALE);
        EXPECT_EQ(r.result, 0) << "code " << code << ": " << text();
        return word(KOB_OFF_REPLY_WORDS);
    }
};

// Covers commands for the whole bus, such as ResetKOB (10), as well as those for one device. The
// arguments are the same for every code, so the check for initialisation has to come before those
// for family and range.
TEST_F(SimCommands, DeviceCommandsBeforeInitialisationFailNamingTheCommand)
{
    const int32_t codes[] = {7, 8, 9, 10, 13, 14, 16, 20, 21, 22, 23, 28, 31, 40, 44, 51, 62, 70, 84, 99, 100, 102};
    for (int32_t code : codes) {
        reply r = call(code, 1, 1);
        EXPECT_EQ(r.result, RESULT_NOT_INITIALISED) << code;
        EXPECT_NE(text().find("InitializeKOB"), std::string::npos) << text();
        EXPECT_NE(text().find(command_name(code)), std::string::npos) << text();
    }
    init();
    // The same command passes once the bus is initialised and fails again after CloseKOB, so
    // closing brings back the first state.
    EXPECT_EQ(call(28, 1).result, 0);
    EXPECT_EQ(call(12).result, 0);                       // CloseKOB
    EXPECT_EQ(call(28, 1).result, RESULT_NOT_INITIALISED);
}

// The five queries answer with the result code itself and, when the answer
// is not 0, leave a text at 512 (the library copies it into its error text).
TEST_F(SimCommands, QueriesAnswerWithTheResultCodeAndAText)
{
    // before is the answer on a bus not yet initialised, after the one following init(3, 1). The
    // device count is 5 both times, as it does not depend on initialisation.
    struct row { int32_t code; int32_t before, after; const char *text_after; };
    const row rows[] = {
        {3, 0, 1, "bus initialised on COM3"},
        {4, 0, 3, "comm port: COM3"},
        {5, 0, 1, "bus is analog"},
        {6, 5, 5, "number of devices: 5"},
        {11, 0, 1, "busy: 1 position(s) moving"},   // device 2 of the default bus moves
    };
    for (const row &r : rows) EXPECT_EQ(call(r.code).result, r.before) << r.code;
    // Port 3 and analog flag 1 come back as the answers to codes 4 and 5.
    init(3, 1);
    for (const row &r : rows) {
        // Filling the area first proves that each query writes its own text with a terminator, and
        // that no earlier text is read.
        memset(block + KOB_OFF_REPLY_TEXT, 'x', KOB_REPLY_TEXT_SIZE);
        EXPECT_EQ(call(r.code).result, r.after) << r.code;
        EXPECT_EQ(text(), r.text_after);
    }
    // Device 2 is the only one moving, so stopping its clocks brings the busy count from 1 to 0.
    EXPECT_EQ(call(30, 2).result, 0);   // Q4StopClocks on the moving device
    EXPECT_EQ(call(11).result, 0);
}

TEST_F(SimCommands, ErrorsNameWhatTheUserCanFix)
{
    init();
    // w4 is the device address in most rows but the baud rate for code 9 and the port for code 2.
    // Limits are probed with the first value outside, such as 16 for motors and 65536 for the LX9
    // output.
    struct row { int32_t code, w4, w8, result; const char *text; };
    const row rows[] = {
        {28, 9, 0, RESULT_NO_DEVICE, "no device at address 9 (Q4GetPosition)"},
        {28, -3, 0, RESULT_NO_DEVICE, "no device at address -3"},
        {7, 200, 0, RESULT_NO_DEVICE, "no device at address 200 (GetDeviceInfo)"},
        {28, 3, 0, RESULT_WRONG_FAMILY, "device at address 3 is a P6, not a Q4 (Q4GetPosition)"},
        {54, 5, 0, RESULT_WRONG_FAMILY, "device at address 5 is an NQ7, not an LX9"},
        {87, 1, 0, RESULT_WRONG_FAMILY, "device at address 1 is a Q4, not an NQ7 (NQ7GetPosition)"},
        {40, 4, 0, RESULT_WRONG_FAMILY, "is an LX9, not a P6"},
        {70, 3, 0, RESULT_WRONG_FAMILY, "device at address 3 is a P6, not an NQ7 (NQ7GetMode)"},
        {25, 1, 4, RESULT_OUT_OF_RANGE, "Q4SetMode: mode 4 out of range 0..3"},
        {55, 4, 8, RESULT_OUT_OF_RANGE, "LX9SetMode: mode 8 out of range 0..7"},
        {27, 1, 0, RESULT_OUT_OF_RANGE, "resolution 0 out of range 1..16"},
        {83, 5, 17, RESULT_OUT_OF_RANGE, "NQ7SetResolution: resolution 17 out of range 1..16"},
        {92, 5, 256, RESULT_OUT_OF_RANGE, "NQ7SetCMR: cmr 256 out of range 0..255"},
        {41, 3, -1, RESULT_OUT_OF_RANGE, "P6SetOutput: output -1 out of range 0..255"},
        {42, 3, 16, RESULT_OUT_OF_RANGE, "motors 16 out of range 0..15"},
        {61, 4, 65536, RESULT_OUT_OF_RANGE, "output 65536 out of range 0..65535"},
        {9, 1234, 0, RESULT_OUT_OF_RANGE, "SetBaudRate: baud rate 1234 not supported (9600, 19200"},
        {8, 1, 0, RESULT_OUT_OF_RANGE, "address 0 out of range 1..254"},
        {8, 1, 255, RESULT_OUT_OF_RANGE, "address 255 out of range"},
        {8, 1, 2, RESULT_ADDRESS_IN_USE, "SetDeviceAddress: address 2 is in use by a Q4"},
        {8, 1, 5, RESULT_ADDRESS_IN_USE, "SetDeviceAddress: address 5 is in use by an NQ7"},
        {8, 1, 4, RESULT_ADDRESS_IN_USE, "SetDeviceAddress: address 4 is in use by an LX9"},
        {2, 0, 0, RESULT_OUT_OF_RANGE, "comm port 0 out of range 1..99"},
        {2, 1, 2, RESULT_OUT_OF_RANGE, "analog flag 2 out of range 0..1"},
        {59, 1, 0, RESULT_UNKNOWN_COMMAND, "unknown command code 59"},
        {15, 1, 0, RESULT_UNKNOWN_COMMAND, "unknown command code 15"},
        {0, 1, 0, RESULT_UNKNOWN_COMMAND, "unknown command code 0"},
        {-1, 1, 0, RESULT_UNKNOWN_COMMAND, "unknown command code -1"},
        {103, 1, 0, RESULT_UNKNOWN_COMMAND, "unknown command code 103"},
        {49999, 1, 0, RESULT_UNKNOWN_COMMAND, "unknown command code 49999"},
    };
    // The rows share one bus, which works because a refused command leaves it as it was.
    for (const row &r : rows) {
        reply rep = call(r.code, r.w4, r.w8);
        EXPECT_EQ(rep.result, r.result) << r.text;
        // Word 0 carried the request code and must now hold the result, which is what a client
        // reads.
        EXPECT_EQ(word(KOB_OFF_CODE), r.result);
        EXPECT_NE(text().find(r.text), std::string::npos) << "got: " << text();
    }
    // Succeeding here also shows that the refused InitializeKOB rows left the bus initialised.
    EXPECT_EQ(call(8, 1, 1).result, 0);   // moving a device to its own address is fine
}

TEST_F(SimCommands, AFailedCommandChangesNoStateAndRepliesZeroWords)
{
    init();
    // A value other than the default goes in first, so that the later read tells "unchanged" from
    // "set back".
    ASSERT_EQ(call(25, 1, 2).result, 0);
    EXPECT_EQ(call(25, 1, 9).result, RESULT_OUT_OF_RANGE);
    EXPECT_EQ(get(24, 1), 2);
    EXPECT_EQ(call(8, 1, 2).result, RESULT_ADDRESS_IN_USE);
    // Device 1 still answers at its old address after the refused move to 2.
    EXPECT_EQ(call(28, 1).result, 0);   // still at address 1
    EXPECT_EQ(call(9, 300).result, RESULT_OUT_OF_RANGE);
    call(16, 1);
    // Offset 32 of the GetAllDeviceInfo reply is the baud rate, still the default after the
    // refused 300.
    EXPECT_EQ(word(32), 9600);
    // A Get that fails writes 0, not the stale request word, into its reply word.
    EXPECT_EQ(call(28, 9, STALE).result, RESULT_NO_DEVICE);
    // A client that ignores the result then reads 0 and not its own stale word.
    EXPECT_EQ(word(KOB_OFF_REPLY_WORDS), 0);
    EXPECT_EQ(call(100, 1, STALE).result, RESULT_WRONG_FAMILY);
    // Command 100 replies with four words, at offsets 8, 12, 16 and 20, and a failure has to clear
    // them all.
    for (unsigned off = 8; off <= 20; off += 4) EXPECT_EQ(word(off), 0) << off;
}

// Each value differs from what the device holds at first, so a set that did nothing would be
// noticed.
TEST_F(SimCommands, SetThenGetRoundTripsInEveryFamily)
{
    init();
    struct row { int32_t set, get, device, value; };
    // 40000 lies above 32767: kept as a signed 16-bit number it would come back as -25536. Code 40
    // reads the P6 input, which equals the output only because device 3 loops it back.
    const row rows[] = {
        {25, 24, 1, 3}, {27, 26, 1, 16}, {29, 28, 1, -123456},   // Q4
        {41, 40, 3, 0xA5},                                        // P6 output, read back through the loopback input
        {55, 54, 4, 7}, {57, 56, 4, 5}, {58, 51, 4, 1000}, {62, 52, 4, -2000}, {61, 60, 4, 40000},   // LX9
        {71, 70, 5, 2},                                           // NQ7
    };
    for (const row &r : rows) {
        ASSERT_EQ(call(r.set, r.device, r.value).result, 0) << r.set << ": " << text();
        EXPECT_EQ(get(r.get, r.device), r.value) << "set " << r.set << " get " << r.get;
    }
    // The two LX9 positions are separate.
    EXPECT_EQ(get(51, 4), 1000);
    // Read after both were set: had the two shared one store, the later -2000 would have replaced
    // the 1000.
    EXPECT_EQ(get(52, 4), -2000);
}

TEST_F(SimCommands, LX9OriginZeroesBothPositions)
{
    init();
    // Both positions are made nonzero first, or the zeros below would prove nothing.
    ASSERT_EQ(call(58, 4, 10).result, 0);
    ASSERT_EQ(call(62, 4, 20).result, 0);
    ASSERT_EQ(call(53, 4).result, 0);
    EXPECT_EQ(get(51, 4), 0);
    EXPECT_EQ(get(52, 4), 0);
}

TEST_F(SimCommands, P6MotorsAndInitialValuesSurviveAsResetSays)
{
    init();
    // The motors are checked in the server's state, so the device's index is needed; commands take
    // its address, 3.
    const int p6 = bus_find(s.b, 3);
    // 0xF is the highest motor value allowed; 16 is refused further down.
    ASSERT_EQ(call(42, 3, 0xF).result, 0);
    EXPECT_EQ(s.b.state[p6].motors, 0xF);
    ASSERT_EQ(call(44, 3, 0x5).result, 0);
    EXPECT_EQ(s.b.state[p6].motors, 0xF);        // the initial value waits for the reset
    ASSERT_EQ(call(43, 3, 0x77).result, 0);
    // ResetKOB copies the initial values over the current ones: motors go from 0xF to 0x5, and the
    // output becomes 0x77.
    ASSERT_EQ(call(10).result, 0);
    EXPECT_EQ(s.b.state[p6].motors, 0x5);
    EXPECT_EQ(s.b.state[p6].output, 0x77);
    // The initial values have the same limits as the current ones, 15 and 255. Without the check a
    // bad value would surface only at the next reset.
    EXPECT_EQ(call(44, 3, 16).result, RESULT_OUT_OF_RANGE);
    EXPECT_EQ(call(43, 3, 256).result, RESULT_OUT_OF_RANGE);
}

// A channel is chosen by the command code, not by a request word: the code is that of channel 0
// plus the channel, so 82 sets the resolution of channel 2.
TEST_F(SimCommands, NQ7ChannelsKeepTheirOwnValues)
{
    init();
    // Out of order on purpose, so that the reply in channel order and the sorted one differ.
    const int32_t position[4] = {40, -10, 30, 20};
    for (int ch = 0; ch < 4; ch++) {
        ASSERT_EQ(call(80 + ch, 5, ch + 2).result, 0);        // resolution
        ASSERT_EQ(call(88 + ch, 5, position[ch]).result, 0);  // position
        ASSERT_EQ(call(92 + ch, 5, 100 + ch).result, 0);      // cmr
    }
    for (int ch = 0; ch < 4; ch++) {
        EXPECT_EQ(get(76 + ch, 5), ch + 2) << ch;
        EXPECT_EQ(get(84 + ch, 5), position[ch]) << ch;
        EXPECT_EQ(get(96 + ch, 5), 100 + ch) << ch;
    }
    ASSERT_EQ(call(100, 5).result, 0);
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(word(8 + 4 * ch), position[ch]) << ch;
    ASSERT_EQ(call(102, 5).result, 0);
    // Command 102 sorts by value, -10 first; the reply does not say which channel a position came
    // from.
    const int32_t ordered[4] = {-10, 20, 30, 40};
    for (int i = 0; i < 4; i++) EXPECT_EQ(word(8 + 4 * i), ordered[i]) << i;
    // Resetting channel 2 touches only channel 2.
    ASSERT_EQ(call(72 + 2, 5).result, 0);
    // A channel reset gives position 0, resolution 1 and cmr 0. Channel 2 held 30, 4 and 102
    // before.
    EXPECT_EQ(get(84 + 2, 5), 0);
    EXPECT_EQ(get(76 + 2, 5), 1);
    EXPECT_EQ(get(96 + 2, 5), 0);
    // The neighbours on both sides keep their values, -10 in channel 1 and 103 in channel 3.
    EXPECT_EQ(get(84 + 1, 5), -10);
    EXPECT_EQ(get(96 + 3, 5), 103);
}

// Positions are worked out from the clock when they are read; the test moves now and nothing else
// runs in between.
TEST_F(SimCommands, PositionsMoveWithTheirSpeedWhileTheClockRuns)
{
    init();
    // One and a half seconds. Multiplying before dividing keeps the half, which 3 / 2 would drop.
    now += 3 * SECOND / 2;
    EXPECT_EQ(get(28, 2), 150);        // 100 counts/s from 0
    EXPECT_EQ(get(28, 1), 0);          // device 1 is still
    ASSERT_EQ(call(30, 2).result, 0);  // stop clocks
    now += 10 * SECOND;
    // The ten seconds spent stopped add nothing, neither here nor after the restart.
    EXPECT_EQ(get(28, 2), 150);
    call(16, 2);
    // Offset 36 is the status word: 1 asleep, 2 clocks stopped, 4 moving.
    EXPECT_EQ(word(36), 2);            // status: clocks stopped
    ASSERT_EQ(call(31, 2).result, 0);  // restart
    now += SECOND / 4;
    // 150 kept from the stop, plus 100 counts a second for a quarter second, is 175.
    EXPECT_EQ(get(28, 2), 175);
    ASSERT_EQ(call(23, 2).result, 0);  // origin: 0, and it keeps moving
    now += SECOND;
    // Counting starts over from 0 at the moment of the origin command, so one second gives 100 and
    // not 275.
    EXPECT_EQ(get(28, 2), 100);
    ASSERT_EQ(call(29, 2, -50).result, 0);
    now += SECOND / 2;
    // From -50, half a second at 100 counts a second ends at exactly 0.
    EXPECT_EQ(get(28, 2), 0);
    call(16, 2);
    // Compared as a whole, so this also shows that the restart cleared the stopped bit.
    EXPECT_EQ(word(36), 4);            // status: moving
}

TEST_F(SimCommands, AxisArithmeticDoesNotOverflowAndWrapsLikeACounter)
{
    // The values are position, speed, whether the clock runs, and the time the position was valid.
    axis a{0, INT32_MAX, true, 0};
    // 3 * 2147483647 is 6442450941, and less 2^32 it is 2147483645. The expected value is built in
    // unsigned arithmetic because signed overflow is undefined.
    EXPECT_EQ(axis_read(a, 3 * SECOND), (int32_t)(uint32_t)(3ull * INT32_MAX));
    axis b{INT32_MAX, 1, true, 0};
    // One step past the largest value goes on at the smallest.
    EXPECT_EQ(axis_read(b, SECOND), INT32_MIN);
    axis c{5, 1000, true, 10 * SECOND};
    EXPECT_EQ(axis_read(c, 9 * SECOND), 5);   // a clock that went back does not move it backwards
    axis d{0, -7, true, 0};
    // A million seconds are 10^15 ns; times the speed this still has to come out exact.
    EXPECT_EQ(axis_read(d, 1000000LL * SECOND), -7000000);
}

// Sleep is sent to the whole bus and not to one device, so call(21) names no address.
TEST_F(SimCommands, SleepingQ4DevicesRefuseTheirCommandsUntilWakeup)
{
    init();
    ASSERT_EQ(call(21).result, 0);
    // The argument 0 would be out of range for no command here, so being asleep is the one reason
    // to refuse.
    for (int32_t code : {23, 24, 25, 28, 29, 30, 31}) {
        EXPECT_EQ(call(code, 1, 0).result, RESULT_ASLEEP) << code;
        // Compared in full, since the text names the address, the way out and the command that was
        // refused.
        EXPECT_EQ(text(), std::string("Q4 device at address 1 is asleep: call Q4SetWakeup (") + command_name(code) + ")");
    }
    // The strobe goes to the bus as a whole, and it too is refused while the Q4 devices sleep.
    EXPECT_EQ(call(20).result, RESULT_ASLEEP);   // strobe
    EXPECT_EQ(call(21).result, 0);               // sleeping again is fine
    EXPECT_EQ(get(54, 4), 0);                    // other families go on
    call(16, 1);
    // Masked, because the other bits of the status word are not the subject here.
    EXPECT_EQ(word(36) & 1, 1);
    ASSERT_EQ(call(22).result, 0);
    EXPECT_EQ(call(28, 1).result, 0);
    EXPECT_EQ(call(20).result, 0);
    // One, not two: the strobe refused during sleep was not counted.
    EXPECT_EQ(s.b.strobes, 1u);
}

// The volatile mode lies over the one set by code 71 and is what a read returns while it lasts.
TEST_F(SimCommands, VolatileNQ7ModeLastsUntilResetOrSetMode)
{
    init();
    ASSERT_EQ(call(71, 5, 1).result, 0);
    ASSERT_EQ(call(101, 5, 3).result, 0);
    EXPECT_EQ(get(70, 5), 3);
    ASSERT_EQ(call(10).result, 0);              // ResetKOB drops it
    // 0 is the mode from loading; a reset that merely uncovered the mode set before would give 1.
    EXPECT_EQ(get(70, 5), 0);                   // and restores the initial mode
    ASSERT_EQ(call(101, 5, 2).result, 0);
    ASSERT_EQ(call(71, 5, 1).result, 0);        // SetMode replaces it
    // The volatile 2 would still show if SetMode changed just the mode beneath it.
    EXPECT_EQ(get(70, 5), 1);
    EXPECT_EQ(call(101, 5, 4).result, RESULT_OUT_OF_RANGE);
}

// Two levels of going back: ResetKOB restores device values but keeps how the bus is wired up,
// while InitializeKOB loads the bus as it was at the start.
TEST_F(SimCommands, ResetKeepsAddressesAndBaudRateInitialiseRestoresThem)
{
    init();
    ASSERT_EQ(call(8, 1, 20).result, 0);
    ASSERT_EQ(call(9, 115200).result, 0);
    // From here on the device answers at 20, so its position is set there.
    ASSERT_EQ(call(29, 20, 77).result, 0);
    ASSERT_EQ(call(43, 3, 0x11).result, 0);     // P6 initial output
    ASSERT_EQ(call(41, 3, 0x22).result, 0);
    ASSERT_EQ(call(10).result, 0);
    EXPECT_EQ(get(28, 20), 0);
    // The input mirrors the output, so 0x11 shows that the initial output replaced the 0x22 set
    // last.
    EXPECT_EQ(get(40, 3), 0x11);                // output back to the initial output (loopback input)
    call(16, 20);
    // Offset 24 holds the address and 32 the baud rate; both outlive the reset.
    EXPECT_EQ(word(24), 20);
    EXPECT_EQ(word(32), 115200);
    init();
    // The move from 1 to 20 is undone, so 20 is empty and 1 answers again.
    EXPECT_EQ(call(28, 20).result, RESULT_NO_DEVICE);
    EXPECT_EQ(call(28, 1).result, 0);
    call(16, 1);
    EXPECT_EQ(word(32), 9600);
    // The initial output of 0x11 is dropped as well, not just the output in use.
    EXPECT_EQ(get(40, 3), 0);
}

TEST_F(SimCommands, DeviceInformationWords)
{
    init();
    ASSERT_EQ(call(7, 5).result, 0);
    // Family, model, serial and version, the four words that GetAllDeviceInfo also begins with.
    const int32_t four[] = {FAMILY_NQ7, 700, 40001, 0x0400};
    for (int i = 0; i < 4; i++) EXPECT_EQ(word(8 + 4 * i), four[i]) << i;
    word(24);
    // Offset 24 would be the fifth word (8 + 4 * 4). A mark there shows whether the short reply
    // runs on into it.
    kob_block_set_word(block, 24, STALE);
    call(7, 5);
    EXPECT_EQ(word(24), STALE);                 // four words only
    ASSERT_EQ(call(16, 4).result, 0);
    // After the four words above come the address at 24, the baud rate at 32 and the status at 36,
    // which is 0 for a device awake, running and still.
    const int32_t eight[] = {FAMILY_LX9, 900, 30001, 0x0300, 4, 2, 9600, 0};
    for (int i = 0; i < 8; i++) EXPECT_EQ(word(8 + 4 * i), eight[i]) << "offset " << 8 + 4 * i;
}

TEST_F(SimCommands, RawCommandsEchoTheRequestBytes)
{
    init();
    struct row { int32_t code, sizeout, sizein; };
    // The pairs cover a reply longer than the request, one shorter, both limits (120 and 140) and
    // negative sizes, which count as 0.
    const row rows[] = {{13, 3, 5}, {14, 3, 5}, {13, 120, 140}, {14, 0, 10}, {13, 7, 0}, {14, -4, 6}, {13, 5, -1}};
    for (const row &r : rows) {
        // Starts at 0x80, so no request byte is 0 and an echoed byte differs from the zero fill.
        for (int i = 0; i < 120; i++) block[KOB_OFF_RAW_REQUEST + i] = (uint8_t)(0x80 + i);
        // 160 bytes, more than the largest reply of 140, so that a byte written too far hits the
        // pattern.
        memset(block + KOB_OFF_RAW_REPLY, 0xEE, 160);
        reply rep = call(r.code, r.sizeout, r.sizein);
        ASSERT_EQ(rep.result, 0);
        int in = r.sizein < 0 ? 0 : r.sizein, out = r.sizeout < 0 ? 0 : r.sizeout;
        // With sizes 3 and 5 the reply is 80 81 82 00 00 and the sixth byte still EE: the echo
        // stops at sizeout, and zeros fill up to sizein.
        for (int i = 0; i < in; i++)
            EXPECT_EQ(block[KOB_OFF_RAW_REPLY + i], i < out ? 0x80 + i : 0) << r.sizeout << "/" << r.sizein << " byte " << i;
        EXPECT_EQ(block[KOB_OFF_RAW_REPLY + in], 0xEE) << "nothing beyond sizein";
    }
    // One above each limit; 120 and 140 passed above.
    EXPECT_EQ(call(13, 121, 0).result, RESULT_OUT_OF_RANGE);
    EXPECT_NE(text().find("sizeout 121"), std::string::npos);
    EXPECT_EQ(call(14, 0, 141).result, RESULT_OUT_OF_RANGE);
    EXPECT_NE(text().find("sizein 141"), std::string::npos);
}

TEST_F(SimCommands, SetCommandsLeaveTheReplyWordsAlone)
{
    init();
    // Offset 12 lies just behind the three request words, where a reply of two or more words would
    // reach.
    kob_block_set_word(block, 12, STALE);
    call(29, 1, 42);
    EXPECT_EQ(word(KOB_OFF_CODE), 0);
    EXPECT_EQ(word(8), 42);      // the request word, not overwritten
    EXPECT_EQ(word(12), STALE);
    // A mark in the text area: a success that cleared or wrote the text would remove it.
    memset(block + KOB_OFF_REPLY_TEXT, 'q', 8);
    call(28, 1);
    EXPECT_EQ(block[KOB_OFF_REPLY_TEXT], 'q');   // success writes no message
}

TEST_F(SimCommands, ClientListKeepsIdentifiersAndCaptions)
{
    // call() writes word 8, and its STALE default would damage the caption's start. The caption's
    // own first word is passed instead, so that the same bytes go back.
    auto reg = [&](int32_t id, const char *caption) {
        memset(block + KOB_OFF_CAPTION, 0, KOB_CAPTION_SIZE);
        memcpy(block + KOB_OFF_CAPTION, caption, strlen(caption));
        return call(KOB_CMD_REGISTER, id, kob_block_word(block, KOB_OFF_CAPTION)).result;
    };
    EXPECT_EQ(reg(0x10000000, "first"), 0);
    EXPECT_EQ(reg(0x10000000, "same module, other process"), 0);
    // The same identifier twice makes two entries: module handles can be equal in different
    // processes, so it is no unique key.
    EXPECT_EQ(s.nclients, 2);
    EXPECT_STREQ(s.clients[1].caption, "same module, other process");
    EXPECT_EQ(call(KOB_CMD_UNREGISTER, 0x20000000).result, 0);   // never registered: fine
    EXPECT_EQ(s.nclients, 2);
    // Takes away one of the two entries, so the server counts as idle only after the second call.
    EXPECT_EQ(call(KOB_CMD_UNREGISTER, 0x10000000).result, 0);
    EXPECT_EQ(s.nclients, 1);
    EXPECT_FALSE(s.idle);
    EXPECT_EQ(call(KOB_CMD_UNREGISTER, 0x10000000).result, 0);
    EXPECT_TRUE(s.idle);
    // A caption slot with no NUL keeps 127 characters.
    memset(block + KOB_OFF_CAPTION, 'c', KOB_CAPTION_SIZE);
    kob_block_set_word(block, KOB_OFF_CODE, KOB_CMD_REGISTER);
    kob_block_set_word(block, KOB_OFF_WORD4, 7);
    exchange e;
    // Goes round call() for the reason given above: it would write word 8 over the 'c's.
    handle_request(s, block, now, e);
    // The list was empty, so the client is at index 0. 127 characters and a NUL fill its 128
    // bytes.
    EXPECT_EQ(strlen(s.clients[0].caption), 127u);
    EXPECT_FALSE(s.idle);
    // One client is already registered, so 63 more make 64, and the next one is refused.
    for (int i = 1; i < CLIENTS_MAX; i++) ASSERT_EQ(reg(i, "x"), 0);
    EXPECT_EQ(reg(99, "one too many"), RESULT_CLIENTS_FULL);
    EXPECT_EQ(text(), "client list full (64 clients)");
}

TEST_F(SimCommands, FaultRulesFailDelayOrSuppressTheAnswer)
{
    init();
    fault_rule rules[3];
    memset(rules, 0, sizeof rules);
    // The fields are command code, kind, delay in milliseconds, result and message.
    rules[0] = {29, FAULT_FAIL, 0, 4242, "injected"};
    rules[1] = {28, FAULT_DELAY, 1500, 0, ""};
    rules[2] = {28, FAULT_NO_ANSWER, 0, 0, ""};
    kob_block_set_word(block, 0, 29);
    kob_block_set_word(block, 4, 1);
    kob_block_set_word(block, 8, 99);
    exchange e;
    // serve_request is the entry that applies rules. Its action tells the caller what to do with
    // the reply, which is in e.
    action a = serve_request(s, block, now, rules, 3, e);
    EXPECT_TRUE(a.answer && a.failed);
    EXPECT_EQ(e.r.result, 4242);
    EXPECT_STREQ(e.r.message, "injected");
    write_reply(block, e.r);
    EXPECT_EQ(text(), "injected");
    // get() goes through handle_request, so the two rules for code 28 do not touch this read. The
    // position is 0 and not 99.
    EXPECT_EQ(get(28, 1), 0);                   // the failed set changed nothing
    kob_block_set_word(block, 0, 28);
    // Words 4 and 8 need no new values, as the get before left address 1 in place. Both rules for
    // code 28 apply at once: a delay of 1500 ms and no answer.
    a = serve_request(s, block, now, rules, 3, e);
    EXPECT_FALSE(a.answer);
    EXPECT_EQ(a.delay_ms, 1500u);
    // Holding back the answer does not stop the command, so a set under such a rule would still
    // take effect.
    EXPECT_EQ(e.r.result, 0);                   // handled all the same
    kob_block_set_word(block, 0, 24);
    a = serve_request(s, block, now, rules, 3, e);
    // Code 24 matches no rule and comes through unaffected.
    EXPECT_TRUE(a.answer && !a.failed && a.delay_ms == 0);
}

// Two guards are needed at once: the rule's message has no end, and the block is full of 'z', so a
// missing terminator would make the text longer than 511.
TEST_F(SimCommands, MessagesStopAt511Characters)
{
    fault_rule rule;
    memset(&rule, 0, sizeof rule);
    rule.code = 3;
    rule.kind = FAULT_FAIL;
    rule.result = 5;
    memset(rule.message, 'm', sizeof rule.message);   // no NUL at all
    memset(block, 'z', sizeof block);
    kob_block_set_word(block, 0, 3);
    exchange e;
    serve_request(s, block, now, &rule, 1, e);
    write_reply(block, e.r);
    EXPECT_EQ(text().size(), 511u);
    // The last byte of the 512 is kept for the NUL.
    EXPECT_EQ(block[KOB_OFF_REPLY_TEXT_LAST], 0);
}

TEST(SimCommandNames, NamesAndCodesMatch)
{
    struct row { int32_t code; const char *name; };
    // 75 and 99 are the codes of channel 3: a command with channels has its name under four codes
    // in a row.
    const row rows[] = {{2, "InitializeKOB"}, {16, "GetAllDeviceInfo"}, {31, "Q4RestartClocks"}, {44, "P6SetInitialMotors"},
                        {62, "LX9SetPosition2"}, {75, "NQ7Reset"}, {99, "NQ7GetCMR"}, {102, "NQ7GetAllPositionsOrdered"},
                        {50000, "Register"}, {50001, "Unregister"}};
    for (const row &r : rows) EXPECT_STREQ(command_name(r.code), r.name);
    EXPECT_EQ(command_name(59), nullptr);
    EXPECT_EQ(command_name(15), nullptr);
    // Names are matched without regard to case.
    EXPECT_EQ(command_code("q4getposition"), 28);
    // Of the four codes with this name, 84 to 87, the lowest is returned, that of channel 0.
    EXPECT_EQ(command_code("NQ7GetPosition"), 84);
    EXPECT_EQ(command_code("nothing"), -1);
}

// Every export's command (and, for the NQ7 channel calls, every channel's)
// has a row, named like the export, that knows how many words the call
// sends: the export list of the tools counts them independently.
TEST(SimCommandNames, EveryExportHasARowSendingItsWords)
{
    for (const kob::export_row &x : kob::export_rows) {
        // Exports of this kind are left out, as they have no command row to compare.
        if (x.kind == kob::KIND_TEXT) continue;
        int sent = 0;
        // Each 'v' in the argument letters is a word sent in the request.
        for (const char *a = x.args; *a; a++) sent += *a == 'v';
        // A 'c' is the channel. It is added to the code and not sent, so it does not count as a
        // word.
        bool per_channel = strchr(x.args, 'c') != nullptr;
        // Checks the codes of the four channels: one name and one word count for the whole run.
        for (int ch = 0; ch < (per_channel ? 4 : 1); ch++) {
            EXPECT_STREQ(command_name(x.code + ch), x.name) << x.code + ch;
            EXPECT_EQ(command_request_words(x.code + ch), sent) << x.name;
        }
    }
    // Registering sends a caption as well, but it is no request word, so the count stays 1.
    EXPECT_EQ(command_request_words(KOB_CMD_REGISTER), 1);
    EXPECT_EQ(command_request_words(KOB_CMD_UNREGISTER), 1);
    // -1 keeps an unknown code apart from a command that sends no words.
    EXPECT_EQ(command_request_words(59), -1);
}

// The simulator knows exactly the codes of the command table the library
// is built from, under the same names.
TEST(SimCommandNames, KnowsTheCodesOfTheSharedTable)
{
    // Tries -2 to 200, then jumps to two below Register and goes on to two past Unregister. That
    // covers the codes in both groups and their neighbours without the thousands in between.
    for (int32_t code = -2; code <= KOB_CMD_UNREGISTER + 2; code = code == 200 ? KOB_CMD_REGISTER - 2 : code + 1) {
        // Checked both ways: a code in the shared table must have the same name here, and one
        // missing there must be unknown here too.
        const kob_command *c = kob_command_of(code);
        if (c)
            EXPECT_STREQ(command_name(code), c->name) << code;
        else
            EXPECT_EQ(command_name(code), nullptr) << code;
    }
}

}  // namespace
