// Bus management calls. The five questions return the server's answer as
// their status; GetAllDeviceInfo stores the word at 24 in its last argument.
#include "api/api.h"

// The rows, in the order of this enum (checked below).
enum {
    INITIALIZE, IS_INITIALIZED, GET_COMM_PORT, IS_ANALOG, GET_NUMBER_OF_DEVICES,
    GET_DEVICE_INFO, SET_DEVICE_ADDRESS, SET_BAUD_RATE, RESET, GET_BUSY_STATUS,
    CLOSE, GET_ALL_DEVICE_INFO,
    BUS_ROWS
};

static constexpr tx_row bus_rows[] = {
    api_row(INITIALIZE,            "InitializeKOB", KOB_ERR_INIT_NO_ACK),
    api_row(IS_INITIALIZED,        "IsInitialized"),
    api_row(GET_COMM_PORT,         "GetCommPort"),
    api_row(IS_ANALOG,             "IsAnalog"),
    api_row(GET_NUMBER_OF_DEVICES, "GetNumberOfDevices"),
    api_row(GET_DEVICE_INFO,       "GetDeviceInfo"),
    api_row(SET_DEVICE_ADDRESS,    "SetDeviceAddress"),
    api_row(SET_BAUD_RATE,         "SetBaudRate"),
    api_row(RESET,                 "ResetKOB"),
    api_row(GET_BUSY_STATUS,       "GetBusyStatus"),
    api_row(CLOSE,                 "CloseKOB"),
    api_row(GET_ALL_DEVICE_INFO,   "GetAllDeviceInfo"),
};
API_CHECK_ROWS(bus_rows, BUS_ROWS);

static int32_t bus_plain(int row)
{
    return api_call(&bus_rows[row], 0, 0, NULL);
}

KOB_EXPORT_DEF InitializeKOB(int32_t value1, int32_t value2)
{
    return api_call(&bus_rows[INITIALIZE], value1, value2, NULL);
}

KOB_EXPORT_DEF IsInitialized(void) { return bus_plain(IS_INITIALIZED); }
KOB_EXPORT_DEF GetCommPort(void) { return bus_plain(GET_COMM_PORT); }
KOB_EXPORT_DEF IsAnalog(void) { return bus_plain(IS_ANALOG); }
KOB_EXPORT_DEF GetNumberOfDevices(void) { return bus_plain(GET_NUMBER_OF_DEVICES); }
KOB_EXPORT_DEF ResetKOB(void) { return bus_plain(RESET); }
KOB_EXPORT_DEF GetBusyStatus(void) { return bus_plain(GET_BUSY_STATUS); }
KOB_EXPORT_DEF CloseKOB(void) { return bus_plain(CLOSE); }

KOB_EXPORT_DEF GetDeviceInfo(int32_t device, int32_t *info1, int32_t *info2,
                             int32_t *info3, int32_t *info4)
{
    int32_t *outs[4] = {info1, info2, info3, info4};
    return api_call(&bus_rows[GET_DEVICE_INFO], device, 0, outs);
}

KOB_EXPORT_DEF SetDeviceAddress(int32_t device, int32_t address)
{
    return api_call(&bus_rows[SET_DEVICE_ADDRESS], device, address, NULL);
}

KOB_EXPORT_DEF SetBaudRate(int32_t baudRate)
{
    return api_call(&bus_rows[SET_BAUD_RATE], baudRate, 0, NULL);
}

KOB_EXPORT_DEF GetAllDeviceInfo(int32_t device, int32_t *info1, int32_t *info2,
                                int32_t *info3, int32_t *info4, int32_t *info5,
                                int32_t *info6, int32_t *info7, int32_t *info8)
{
    // Reply words are stored in the order of their offsets, 8 to 36: the
    // word at 24 goes to the ninth argument, info8, before 28 to 36 go to
    // info5 to info7 (which shows when two of them point to one place).
    int32_t *outs[8] = {info1, info2, info3, info4, info8, info5, info6, info7};
    return api_call(&bus_rows[GET_ALL_DEVICE_INFO], device, 0, outs);
}
