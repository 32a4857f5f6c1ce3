// The bus file parser: what a user writes, and the errors they get.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "bus_file.h"

using namespace kobsim;

namespace {

// Holds its own copy of the error, because the buffer the parser writes to ends with parse().
struct parsed {
    bool ok;
    std::string error;
};

// Hands the parser a length rather than relying on a terminator. The error buffer starts empty, so
// a success that writes nothing gives an empty error.
parsed parse(const std::string &text, bus_setup &s)
{
    char error[256] = "";
    bool ok = parse_bus_text(text.data(), text.size(), s, error, sizeof error);
    return {ok, error};
}

// One device of each family, with the spellings a user may mix: comments, blank lines, CR LF ends,
// tabs, runs of spaces, hex and leading zeros. A device's place in dev[] is its order in the text,
// not its address.
TEST(SimBusFile, ReadsEveryFamilyWithItsValues)
{
    const std::string text =
        "# a test bus\n"
        "bus baud=19200\n"
        "\n"
        "device address=1 family=Q4 model=400 serial=0x10 version=0x0102 mode=3 resolution=8 position=-5 speed=100\r\n"
        "device address=9 family=p6 input=output output=7 motors=15   # trailing comment\n"
        "device address=012 family=LX9 input=0300 position2=44 speed1=-3 mode=7\n"   // leading zeros: decimal

        "\tdevice   address=254 family=NQ7 resolution=2 resolution3=9 cmr=5 cmr0=6 position1=11 speed2=4\n";
    static bus_setup s;
    parsed p = parse(text, s);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(s.count, 4);
    EXPECT_EQ(s.baud, 19200);
    const device_setup &q = s.dev[0], &p6 = s.dev[1], &lx = s.dev[2], &nq = s.dev[3];
    EXPECT_EQ(q.fam, FAMILY_Q4);
    // serial=0x10 is read as hex, hence 16.
    EXPECT_EQ(q.serial, 16);
    EXPECT_EQ(q.version, 0x0102);
    EXPECT_EQ(q.mode, 3);
    EXPECT_EQ(q.resolution[0], 8);
    EXPECT_EQ(q.position[0], -5);
    EXPECT_EQ(q.speed[0], 100);
    EXPECT_EQ(p6.fam, FAMILY_P6);
    // The word "output" as the value of input= switches the loopback on; a number, as for the LX9
    // below, leaves it off and is stored.
    EXPECT_TRUE(p6.input_loopback);
    EXPECT_EQ(p6.output, 7);
    EXPECT_EQ(p6.motors, 15);
    EXPECT_EQ(lx.address, 12);
    EXPECT_FALSE(lx.input_loopback);
    // 0300 is decimal 300; read as octal it would be 192.
    EXPECT_EQ(lx.input, 300);
    // The LX9 keys count from 1: position2 lands in index 1 and speed1 in index 0.
    EXPECT_EQ(lx.position[1], 44);
    EXPECT_EQ(lx.speed[0], -3);
    EXPECT_EQ(lx.resolution[0], 1);   // default
    EXPECT_EQ(nq.address, 254);
    // A key without a number sets the four channels and a numbered one then replaces its own:
    // resolution=2 with resolution3=9 gives 2, 2, 2, 9, and cmr=5 with cmr0=6 gives 6, 5, 5, 5.
    const int32_t res[4] = {2, 2, 2, 9}, cmr[4] = {6, 5, 5, 5};
    for (int ch = 0; ch < 4; ch++) {
        EXPECT_EQ(nq.resolution[ch], res[ch]) << ch;
        EXPECT_EQ(nq.cmr[ch], cmr[ch]) << ch;
    }
    // The NQ7 keys count from 0, so position1 is index 1 here, unlike the LX9's speed1 above.
    EXPECT_EQ(nq.position[1], 11);
    EXPECT_EQ(nq.speed[2], 4);
}

TEST(SimBusFile, ErrorsNameTheLineAndTheMistake)
{
    // The error is a part of the expected message, so a row may leave out the line prefix or the
    // tail of a long list. Range rows use the first value outside, such as 255 for an address or
    // 17 for a resolution.
    struct row { const char *text; const char *error; };
    const row rows[] = {
        {"device family=Q4", "line 1: device without address="},
        {"\ndevice address=3", "line 2: device without family="},
        {"device address=3 family=Q5", "line 1: unknown family 'Q5' (Q4, P6, LX9, NQ7)"},
        {"device address=0 family=Q4", "line 1: address: '0' is out of range 1..254"},
        {"device address=255 family=Q4", "address: '255' is out of range 1..254"},
        {"device address=x family=Q4", "line 1: address: 'x' is not a whole number (decimal, or hex with 0x)"},
        {"device address=010 family=Q4\ndevice address=10 family=P6", "line 2: address 10 used twice"},
        {"device address=3 family=P6 motors=016", "motors: '016' is out of range 0..15"},   // not octal 14
        {"device address=3 family=Q4\ndevice address=3 family=P6", "line 2: address 3 used twice"},
        {"device address=3 family=P6 foo=1", "line 1: unknown key 'foo' for a P6"},
        {"device address=3 family=P6 speed=1", "unknown key 'speed' for a P6"},
        {"device address=3 family=Q4 position1=1", "unknown key 'position1' for a Q4"},
        {"device address=3 family=NQ7 position4=1", "unknown key 'position4' for an NQ7"},
        {"device address=3 family=LX9 position=1", "unknown key 'position' for an LX9"},
        {"device address=3 family=Q4 mode=4", "line 1: mode: '4' is out of range 0..3"},
        {"device address=3 family=LX9 mode=8", "mode: '8' is out of range 0..7"},
        {"device address=3 family=NQ7 resolution2=17", "resolution2: '17' is out of range 1..16"},
        {"device address=3 family=P6 input=256", "input: '256' is out of range 0..255"},
        {"device address=3 family=Q4 position=12abc", "position: '12abc' is not a whole number"},
        {"device address=3 family=Q4 position=4294967296", "position: '4294967296' is out of range -2147483648..2147483647"},
        {"device address=3 family=Q4 position=0x", "position: '0x' is not a whole number"},
        {"bus baud=fast", "line 1: baud rate: 'fast' is not a whole number"},
        {"device address=3 family=Q4 position", "expected key=value, got 'position'"},
        {"bus baud=1200", "line 1: baud rate '1200' not supported (9600,"},
        {"bus speed=1", "unknown key 'speed' for bus"},
        {"devices address=1 family=Q4", "line 1: unknown statement 'devices' (bus, device)"},
        {"device address=1 family=Q4 address=2", "line 1: key 'address' given twice"},
        {"device address=1 family=Q4\ndevice address=2 family=NQ7 position1=5 position1=6", "line 2: key 'position1' given twice"},
        {"device address=1 family=Q4 family=P6", "key 'family' given twice"},
        {"bus baud=9600 baud=19200", "line 1: key 'baud' given twice"},
        {"device address=99999999999 family=Q4", "address: '99999999999' is out of range 1..254"},
        {"device address=3 family=Q4 serial=-2147483649", "serial: '-2147483649' is out of range -2147483648..2147483647"},
        {"device address=3 family=NQ7 cmr2=0x100", "cmr2: '0x100' is out of range 0..255"},
        {"bus baud=99999999999", "baud rate '99999999999' not supported (9600,"},
        {"\xFF\xFE" "d\0e\0", "line 1: the text is UTF-16: save the bus file as UTF-8 or ASCII"},
    };
    for (const row &r : rows) {
        static bus_setup s;
        // The row's text becomes a string up to its first NUL, so the UTF-16 row reaches the
        // parser as three bytes, FF FE and 'd': the mark by itself has to be enough.
        parsed p = parse(r.text, s);
        EXPECT_FALSE(p.ok) << r.text;
        // Both texts are printed on a mismatch, as the loop gives no other hint which row failed.
        EXPECT_NE(p.error.find(r.error), std::string::npos) << r.text << " -> " << p.error;
    }
}

TEST(SimBusFile, AByteOrderMarkIsNoPartOfTheText)
{
    static bus_setup s;
    // The literal is split after \xBF because a hex escape takes in every hex digit that follows,
    // and the 'd' and 'e' of "device" are hex digits.
    parsed p = parse("\xEF\xBB\xBF" "device address=4 family=Q4\n", s);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(s.count, 1);
    EXPECT_EQ(s.dev[0].address, 4);
    // Only at the very start: elsewhere it is a byte of a word.
    p = parse("device address=4 family=Q4\n\xEF\xBB\xBF" "device address=5 family=Q4\n", s);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("line 2: unknown statement"), std::string::npos) << p.error;
}

TEST(SimBusFile, AtMostOneHundredDevices)
{
    std::string text;
    // Addresses run from 1 to 100, distinct and in range, so nothing but the count is put to the
    // test.
    for (int a = 1; a <= BUS_MAX_DEVICES; a++) text += "device address=" + std::to_string(a) + " family=Q4\n";
    static bus_setup s;
    ASSERT_TRUE(parse(text, s).ok);
    EXPECT_EQ(s.count, BUS_MAX_DEVICES);
    parsed p = parse(text + "device address=200 family=Q4\n", s);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.error.find("line 101: more than 100 devices"), std::string::npos) << p.error;
}

// Prints, parses and prints again, then compares the two texts, so no field by field comparison of
// the setups is needed.
TEST(SimBusFile, PrintedBusParsesBackToTheSameBus)
{
    static char text[BUS_MAX_DEVICES * 400], again[sizeof text];
    static bus_setup s;
    size_t n = format_bus_text(default_bus_setup(), text, sizeof text);
    // The returned length bounds the text, so it must not count the NUL.
    parsed p = parse(std::string(text, n), s);
    ASSERT_TRUE(p.ok) << p.error;
    ASSERT_EQ(s.count, default_bus_setup().count);
    format_bus_text(s, again, sizeof again);
    EXPECT_STREQ(text, again);
    // Equal texts do not show a field that the printer leaves out both times; these two values, of
    // the second and third device, would be lost then.
    EXPECT_EQ(s.dev[1].speed[0], 100);
    EXPECT_TRUE(s.dev[2].input_loopback);
}

TEST(SimBusFile, DefaultBusHasEveryFamily)
{
    const bus_setup &s = default_bus_setup();
    // Indexed by the family value itself, which therefore has to stay within 0..4; a family with a
    // higher value needs a larger array.
    bool seen[5] = {};
    for (int i = 0; i < s.count; i++) seen[s.dev[i].fam] = true;
    EXPECT_TRUE(seen[FAMILY_Q4] && seen[FAMILY_P6] && seen[FAMILY_LX9] && seen[FAMILY_NQ7]);
}

// Names that open a device rather than a file, in any folder and with any
// extension, are told apart from file names before anything is opened.
TEST(SimBusFile, DeviceNamesAreNoBusFiles)
{
    // An empty reason means that the path is a file.
    struct row { const char *path; const char *why; };
    const row rows[] = {
        {"NUL", "it names the device NUL, not a file"},
        {"nul.bus", "it names the device NUL, not a file"},
        {"C:\\rig\\com1.txt", "it names the device COM1, not a file"},
        {"rig/Lpt9", "it names the device LPT9, not a file"},
        {"COM0.bus", "it names the device COM0, not a file"},
        {"aux .bus", "it names the device AUX, not a file"},
        {"con", "it names the device CON, not a file"},
        {"PRN.tar.gz", "it names the device PRN, not a file"},
        {"conin$", "it names the device CONIN$, not a file"},
        {"C:nul", "it names the device NUL, not a file"},
        {"COM\xB9", "it names the device COM\xB9, not a file"},
        {"\\\\.\\COM1", "it is a device path, not a file"},
        {"\\\\.\\pipe\\KOB32SimControl", "it is a device path, not a file"},
        {"//./pipe/x", "it is a device path, not a file"},
        {"\\\\?\\GLOBALROOT\\Device\\Null", "it is a device path, not a file"},
        // Files.
        {"rig.bus", ""},
        {"null.bus", ""},
        {"COM10", ""},
        {"com.bus", ""},
        {"console.bus", ""},
        {"C:\\nul\\rig.bus", ""},
        {"my nul.bus", ""},
        {"\\\\?\\C:\\rig\\x.bus", ""},
        {"\\\\?\\UNC\\host\\share\\x.bus", ""},
        {"\\\\host\\share\\x.bus", ""},
        {"", ""},
    };
    // The whole reason is compared, not a part of it as with the parser's errors.
    for (const row &r : rows) EXPECT_EQ(bus_path_device(r.path), r.why) << r.path;
}

}  // namespace
