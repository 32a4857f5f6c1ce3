// The harness of the tests that run under Wine with real processes, by
// part: folders and files, the recording test server, the message-box
// watcher, the other clients (lock holder, kobclient.exe), and the loaded
// library with its suite fixture. Processes, clocks and the typed export
// binder come from the shared support (support/win32).
#ifndef KOB_TEST_HARNESS_H
#define KOB_TEST_HARNESS_H

#include "box_watch.h"
#include "folders.h"
#include "other_clients.h"
#include "recorder_client.h"
#include "suite.h"
#include "win32/library.h"
#include "win32/process.h"

#endif
