// A bus for the unit tests: answers calls by their text ("Q4GetPosition(2)")
// from a script and records every call. A call the script does not know
// gets 3002, as an address without a device. A failure's message comes
// after the banner line, as GetLastErrorText gives it.
#ifndef KOB_SUPPORT_TESTS_SCRIPTED_BUS_H
#define KOB_SUPPORT_TESTS_SCRIPTED_BUS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "bus_model.h"

namespace kob_test {

class scripted_bus : public kob::bus {
public:
    struct answer {
        int32_t status;
        std::vector<int32_t> out;
        std::string message;
    };
    std::map<std::string, answer> answers;
    std::vector<std::string> calls;

    void on(const std::string &call, int32_t status, std::vector<int32_t> out = {}, std::string message = "")
    {
        answers[call] = answer{status, out, message};
    }

    // The answers to a scan's first questions: IsInitialized, GetCommPort,
    // IsAnalog and GetNumberOfDevices (InitializeKOB is the test's own).
    void on_scan(int32_t initialized, int32_t port, int32_t analog, int32_t devices)
    {
        on("IsInitialized()", initialized);
        on("GetCommPort()", port);
        on("IsAnalog()", analog);
        on("GetNumberOfDevices()", devices);
    }

    kob::outcome perform(const kob::call &c) override
    {
        kob::outcome o;
        o.c = c;
        std::string key = kob::call_text(c);
        calls.push_back(key);
        auto it = answers.find(key);
        answer a = it == answers.end() ? answer{3002, {}, "no device at address"} : it->second;
        o.status = a.status;
        for (size_t i = 0; i < a.out.size() && i < 8; i++)
            o.out[i] = a.out[i];
        if (a.status != 0)
            o.error_text = "KOBDrv32.DLL version 5.08 \n" + a.message;
        if (c.row->kind == kob::KIND_RAW_BYTES)
            o.reply = a.out;
        return o;
    }
};

// GetAllDeviceInfo's words: family, model, serial, version, then (info5 to
// info8) positions, baud rate 9600, status bits, address.
inline std::vector<int32_t> info_words(int32_t family, int32_t model, int32_t serial, int32_t version,
                                       int32_t positions, int32_t status, int32_t address)
{
    return {family, model, serial, version, positions, 9600, status, address};
}

// A fresh bus on COM1, digital: a moving Q4 at address 2 (model 400, serial
// 10002, version 1.0) and an NQ7 at 7 (model 700, serial 777, version 1.10).
inline void on_fresh_bus_of_two(scripted_bus &b)
{
    b.on_scan(0, 1, 0, 2);
    b.on("InitializeKOB(1, 0)", 0);
    b.on("GetAllDeviceInfo(2)", 0, info_words(1, 400, 10002, 0x0100, 1, 4, 2));
    b.on("GetAllDeviceInfo(7)", 0, info_words(4, 700, 777, 0x010a, 4, 0, 7));
}

} // namespace kob_test

#endif
