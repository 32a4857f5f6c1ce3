// Device information words and device readings (device_info.h).
#include "device_info.h"

#include <stdio.h>
#include <strings.h>

namespace kob {

namespace {

struct family_row {
    int32_t id;
    const char *name;
    int positions;
};

const family_row families[] = {
    {FAMILY_Q4, "Q4", 1},
    {FAMILY_P6, "P6", 0},
    {FAMILY_LX9, "LX9", 2},
    {FAMILY_NQ7, "NQ7", 4},
};

const family_row *family_of(int32_t id)
{
    for (const family_row &f : families)
        if (f.id == id)
            return &f;
    return nullptr;
}

} // namespace

const char *family_name(int32_t id)
{
    const family_row *f = family_of(id);
    return f ? f->name : nullptr;
}

int32_t family_id(const std::string &name)
{
    for (const family_row &f : families)
        if (strcasecmp(f.name, name.c_str()) == 0)
            return f.id;
    return 0;
}

std::string family_with_article(int32_t id)
{
    const char *name = family_name(id);
    if (!name)
        return "a device of unknown family " + std::to_string(id);
    // Said letter by letter: "an NQ7", "a Q4".
    bool vowel_sound = name[0] == 'N' || name[0] == 'L';
    return std::string(vowel_sound ? "an " : "a ") + name;
}

std::vector<std::string> status_flags(int32_t bits)
{
    std::vector<std::string> r;
    uint32_t u = (uint32_t)bits;
    for (int bit = 0; bit < 32; bit++) {
        if (!(u & (1u << bit)))
            continue;
        switch (1u << bit) {
        case STATUS_ASLEEP: r.push_back("asleep"); break;
        case STATUS_CLOCKS_STOPPED: r.push_back("clocks_stopped"); break;
        case STATUS_MOVING: r.push_back("moving"); break;
        default: r.push_back("bit " + std::to_string(bit)); break;
        }
    }
    return r;
}

std::string status_text(int32_t bits)
{
    std::string r;
    for (const std::string &f : status_flags(bits))
        r += (r.empty() ? "" : ",") + f;
    return r.empty() ? "-" : r;
}

std::string version_text(int32_t word)
{
    char buf[24];
    if ((uint32_t)word > 0xffffu)
        snprintf(buf, sizeof buf, "0x%x", (unsigned)word);
    else
        snprintf(buf, sizeof buf, "%u.%u", (unsigned)word >> 8, (unsigned)word & 0xffu);
    return buf;
}

device_info decode_device_info(const int32_t w[4])
{
    device_info d;
    d.family = w[0];
    d.model = w[1];
    d.serial = w[2];
    d.version = w[3];
    return d;
}

device_info decode_all_device_info(const int32_t w[8])
{
    device_info d = decode_device_info(w);
    d.has_all = true;
    d.positions = w[4];
    d.baud_rate = w[5];
    d.status_bits = w[6];
    d.address = w[7];
    return d;
}

int family_positions(int32_t id)
{
    const family_row *f = family_of(id);
    return f ? f->positions : 0;
}

const std::vector<device_reading> &family_readings(int32_t id)
{
    static const std::vector<device_reading> none;
    static const std::vector<device_reading> q4 = {
        {"Q4GetMode", -1, false, {{"mode", -1}}, 1},
        {"Q4GetResolution", -1, false, {{"resolution", -1}}, 1},
        {"Q4GetPosition", -1, true, {{"position", -1}}, 1},
    };
    static const std::vector<device_reading> p6 = {
        {"P6GetInput", -1, true, {{"input", -1}}, 1},
    };
    static const std::vector<device_reading> lx9 = {
        {"LX9GetMode", -1, false, {{"mode", -1}}, 1},
        {"LX9GetResolution", -1, false, {{"resolution", -1}}, 1},
        {"LX9GetPosition1", -1, true, {{"position1", -1}}, 1},
        {"LX9GetPosition2", -1, true, {{"position2", -1}}, 1},
        {"LX9GetInput", -1, true, {{"input", -1}}, 1},
    };
    static const std::vector<device_reading> nq7 = {
        {"NQ7GetMode", -1, false, {{"mode", -1}}, 1},
        // One call for the four positions: a snapshot of one moment.
        {"NQ7GetAllPositions", -1, true, {{"position", 0}, {"position", 1}, {"position", 2}, {"position", 3}}, 4},
        {"NQ7GetResolution", 0, false, {{"resolution", 0}}, 1},
        {"NQ7GetCMR", 0, false, {{"cmr", 0}}, 1},
        {"NQ7GetResolution", 1, false, {{"resolution", 1}}, 1},
        {"NQ7GetCMR", 1, false, {{"cmr", 1}}, 1},
        {"NQ7GetResolution", 2, false, {{"resolution", 2}}, 1},
        {"NQ7GetCMR", 2, false, {{"cmr", 2}}, 1},
        {"NQ7GetResolution", 3, false, {{"resolution", 3}}, 1},
        {"NQ7GetCMR", 3, false, {{"cmr", 3}}, 1},
    };
    switch (id) {
    case FAMILY_Q4: return q4;
    case FAMILY_P6: return p6;
    case FAMILY_LX9: return lx9;
    case FAMILY_NQ7: return nq7;
    }
    return none;
}

} // namespace kob
