// What a device's information words mean, and which calls read its values,
// as the bus server reports them (see the simulator's command table): plain
// C++ for every program that shows devices (kobctl's scan, info and watch,
// a live panel).
//
// GetAllDeviceInfo(device, &info1, ..., &info8) gives, in call order:
//   info1 family id (1 Q4, 2 P6, 3 LX9, 4 NQ7)   info5 number of positions
//   info2 model                                   info6 bus baud rate
//   info3 serial number                           info7 status bits
//   info4 version (high byte . low byte)          info8 bus address
// GetDeviceInfo gives info1..info4 alone.
#ifndef KOB_SUPPORT_DEVICE_INFO_H
#define KOB_SUPPORT_DEVICE_INFO_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kob {

enum device_family : int32_t { FAMILY_Q4 = 1, FAMILY_P6 = 2, FAMILY_LX9 = 3, FAMILY_NQ7 = 4 };

// "Q4", "P6", "LX9", "NQ7"; NULL for an id no family has.
const char *family_name(int32_t family_id);
// The id of a family by name, without regard to case; 0 when there is none.
int32_t family_id(const std::string &name);
// "a Q4", "an NQ7", "a device of unknown family 9".
std::string family_with_article(int32_t family_id);

// The status bits of info7.
enum device_status_bit : int32_t {
    STATUS_ASLEEP = 1,          // the Q4 devices sleep (Q4SetSleep)
    STATUS_CLOCKS_STOPPED = 2,  // a position's clock is stopped (Q4StopClocks)
    STATUS_MOVING = 4           // a position is moving
};
// One name per bit that is set, lowest first: "asleep", "clocks_stopped",
// "moving", and "bit N" for a bit without a meaning.
std::vector<std::string> status_flags(int32_t bits);
// The flags joined by ",", or "-" when no bit is set.
std::string status_text(int32_t bits);

// 0x0100 -> "1.0", 0x0203 -> "2.3", 0x010a -> "1.10": the high byte, a dot,
// the low byte, both decimal. A word with bits above the low 16 (not a
// version of this form) is shown as "0x" and its hexadecimal value.
std::string version_text(int32_t word);

struct device_info {
    int32_t family = 0;         // info1
    int32_t model = 0;          // info2
    int32_t serial = 0;         // info3
    int32_t version = 0;        // info4, the word
    // GetAllDeviceInfo only (has_all):
    bool has_all = false;
    int32_t positions = 0;      // info5
    int32_t baud_rate = 0;      // info6
    int32_t status_bits = 0;    // info7
    int32_t address = 0;        // info8
};

// words[0..7] are info1..info8 as GetAllDeviceInfo returns them.
device_info decode_all_device_info(const int32_t words[8]);
// words[0..3] are info1..info4 as GetDeviceInfo returns them.
device_info decode_device_info(const int32_t words[4]);

// Devices are named by their bus address, ADDRESS_FIRST to ADDRESS_LAST.
enum { ADDRESS_FIRST = 1, ADDRESS_LAST = 254 };
// The server's result for an address that no device has.
enum { RESULT_NO_DEVICE = 3002 };

// ---- The values of a device -------------------------------------------

// One value a reading gives.
struct reading_value {
    const char *name;   // "mode", "position", "input", ...
    int channel;        // NQ7 channel 0..3; -1 for a value of the whole device
};

// One call that reads values of a device: the export (taking the device
// address, then the channel when channel >= 0) and what its out-parameters
// are, in order.
struct device_reading {
    const char *export_name;
    int channel;        // passed as the channel argument; -1: the export has none
    bool live;          // changes by itself (positions, inputs), not only through Set calls
    reading_value values[4];
    int value_count;
};

// Every reading of a family, in the order a listing shows them: first the
// device-wide values, then the channels. Empty for an unknown family.
const std::vector<device_reading> &family_readings(int32_t family_id);

// Number of NQ7 channels and of positions each family has.
int family_positions(int32_t family_id);

} // namespace kob

#endif
