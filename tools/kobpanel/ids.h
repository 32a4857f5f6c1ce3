// The panel's window class and control identifiers. The end-to-end test's
// probe (tests/probe.cpp) finds the controls by these numbers, so they are
// part of what the panel shows the outside and stay fixed.
#ifndef KOBPANEL_IDS_H
#define KOBPANEL_IDS_H

#define KOBPANEL_WINDOW_CLASS L"KOBPanelWindow"
#define KOBPANEL_WINDOW_TITLE L"KOB panel"

enum kobpanel_control_id {
    IDC_SCAN = 100,
    IDC_SUMMARY,
    IDC_DEVICES,            // list view: the device list
    IDC_VALUES_TITLE,
    IDC_VALUES,             // list view: the selected device's values
    IDC_SETTERS,            // the panel holding the Set fields
    IDC_TABS,
    IDC_STATUS,             // status bar: part 0 the last call, part 1 the live polling
    IDC_STATE_TEXT,         // the state line above the status bar (hidden unless a state is shown)
    IDC_STATE_BUTTON,       // and its button
    IDC_DEVICE_VIEW,        // the window holding the device list, values and Set fields

    IDC_PAGE_PLOT = 200,
    IDC_PLOT,               // its window text says what it shows ("position: 57 points, last 1234")
    IDC_PLOT_SAVE,          // Save as PNG...
    IDC_PAGE_RAW = 210,
    IDC_RAW_BYTES,
    IDC_RAW_SIZE,
    IDC_RAW_LONG,           // radio: McommandLong
    IDC_RAW_SEND,
    IDC_RAW_REPLY,
    IDC_RAW_SHORT,          // radio: Mcommand
    IDC_PAGE_LOG = 220,
    IDC_LOG,                // list view: the call log
    IDC_LOG_POLLS,
    IDC_LOG_CLEAR,
    IDC_LOG_COUNT,
    IDC_LOG_COPY,           // the selected entries (all when none is) to the clipboard
    IDC_LOG_SAVE,           // Save as CSV...
    IDC_LOG_COPY_ALL,       // the log's menu: every entry to the clipboard
    IDC_PAGE_SIM = 230,
    IDC_SIM_SUMMARY,
    IDC_SIM_DEVICES,        // list view: the simulator's devices
    IDC_SIM_ADDRESS,
    IDC_SIM_CHANNEL,
    IDC_SIM_POSITION,
    IDC_SIM_MOVE,
    IDC_SIM_SPEED,
    IDC_SIM_SPEED_SET,
    IDC_SIM_INPUT,
    IDC_SIM_INPUT_SET,
    IDC_SIM_FAMILY,
    IDC_SIM_KEYS,
    IDC_SIM_ADD,
    IDC_SIM_REMOVE,
    IDC_SIM_FAULT_KIND,
    IDC_SIM_FAULT_RULE,
    IDC_SIM_FAULT_ADD,
    IDC_SIM_FAULT_CLEAR,
    IDC_SIM_COMMAND,
    IDC_SIM_SEND,
    IDC_SIM_REPLY,

    // The Set fields of the selected device: setter row r (in the order of
    // family_setters), channel c (0 for a device-wide value).
    IDC_SET_LABEL = 1000,   // + r
    IDC_SET_CHANNEL = 1090, // + c: the channel headers of an NQ7
    IDC_SET_EDIT = 1100,    // + r * 4 + c
    IDC_SET_BUTTON = 1200,  // + r * 4 + c
    IDC_ACTION = 1300,      // + i (family_actions)
};

#endif
