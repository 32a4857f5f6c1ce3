/*
 * KOBDrv32.h - client library of the KOB serial device bus.
 *
 * The library (KOBDrv32.dll, 32-bit; KOBDrv64.dll, 64-bit) turns each call
 * into one request/reply exchange with the bus server KOBSrv32.EXE through
 * named shared memory. It never touches a port itself.
 *
 * Loading: when a process loads the library, the library finds a running
 * server or starts KOBSrv32.EXE (searched in the library's own folder, the
 * program's folder, the system folder - in KOBDrv64.dll also the 32-bit
 * system folder - the Windows folder and PATH, never the current folder),
 * opens the server's objects and registers the process. Unloading
 * unregisters it. The server is never stopped by the library. When another
 * program is starting the server at the same moment, the load waits up to
 * 5 s for that server instead of starting a second one.
 * Two failures show a message box: "Cannot find KOBSrv32.EXE" (the server
 * was not found or did not start) and "Server not responding" (it did not
 * announce itself within 5 s). Both boxes are modal and LoadLibrary does not
 * return until the user dismisses them, then the load fails; a program
 * without a user (a service) must ship KOBSrv32.EXE beside the DLL.
 * The library imports KERNEL32 and the C runtime only: it loads the window
 * system (USER32.dll, from the system folder) only to show one of these
 * boxes, and leaves it loaded. When the window system cannot be loaded, no
 * box is shown and the load fails at once, as after a dismissed box.
 * The server is started without standard handles (its start-up information
 * names none and nothing is inherited), minimised and without the focus:
 * a console server started by the library has no standard input, output or
 * error, and a caller's pipe (`program | more`) does not stay open for as
 * long as the server runs. Under Wine a started program keeps its
 * starter's standard error whatever the start-up information says: when a
 * program's standard error is a pipe (`program 2>&1 | more`), that pipe
 * stays open until the server ends; send standard error to a file, or
 * start the server before the program.
 *
 * Calling convention: every export is __stdcall (KOB_CALL) with an
 * undecorated name and a fixed ordinal, given with each declaration.
 *
 * Status codes: every call except GetLastErrorText returns a signed 32-bit
 * status, 0 on success. Codes the library itself produces:
 *   KOB_OK                      0  success: the server carried out this very
 *                                  request; the error text is unchanged
 *   KOB_WAIT_ABANDONED        128  the server answered 128 (same meaning as 258)
 *   KOB_WAIT_TIMEOUT          258  no reply in time, or the server answered
 *                                  258; error text
 *                                  "WaitForSingleObject returned: WAIT_ABANDONED or WAIT_TIMEOUT".
 *                                  Either this request went out and its reply
 *                                  did not come within the call's reply
 *                                  time-out (the server may still carry it
 *                                  out, unless the library could take it
 *                                  back before the server saw it), or the
 *                                  server that took it has ended (returned
 *                                  at once), or an earlier request's reply
 *                                  was still due and this request was not
 *                                  sent at all (see "Late replies")
 *   KOB_WAIT_FAILED            -1  waiting for the reply failed, or the server
 *                                  answered -1; error text: the server's text
 *   KOB_ERR_SIZEOUT_TOO_LARGE 13000  Mcommand/McommandLong: sizeout > 120
 *   KOB_ERR_SIZEIN_TOO_LARGE  13001  Mcommand/McommandLong: sizein > 140
 *   KOB_ERR_CHANNEL_RANGE     13002  NQ7 channel call with channel not 0..3
 *   KOB_ERR_LOCK_TIMEOUT    1000100  the bus lock was not obtained: its wait
 *                                  ran out (another client holds it), found it
 *                                  left by a client that died, or failed;
 *                                  nothing was sent; error text
 *                                  "Server timeout \nMake sure KOB32Srv has not been closed"
 *   KOB_ERR_INIT_NO_ACK     1000101  InitializeKOB got no reply in 25 s, its
 *                                  wait failed (then at once), the server
 *                                  that took it has ended, or an earlier
 *                                  request's reply was still due and it was
 *                                  not sent: an InitializeKOB that was not
 *                                  sent returns 1000101 too; the error text
 *                                  is unchanged
 * Any other value is the server's own result code, and the error text holds
 * the server's message. Codes 13000 to 13002 are refused before anything is
 * sent and return at once, even while the bus is busy.
 *
 * Time-outs (lock wait / reply wait, ms): 1000 / 1000 for every call but
 *   InitializeKOB 1000 / 25000, SetBaudRate 1000 / 5000,
 *   Mcommand 5000 / 10000, McommandLong 5000 / 1000.
 * A call blocks for at most the sum of its two time-outs.
 *
 * Late replies: the server keeps one request at a time in one shared block,
 * and its "reply written" signal does not say which request it answers. So
 * the library and the server keep a shared record of sequence numbers
 * (KOB32ExchangeRecord): which request was sent, which the server took and
 * which it answered. No request is written into the block while the server
 * may still be working on an earlier one, and no timer decides that it has
 * stopped. A call that gives up waiting (258) takes its request back when
 * the server has not seen it yet; otherwise its reply is owed, and the next
 * call of any thread or process first waits, within its own reply time-out,
 * for that reply: when it comes with at least half of that time-out left,
 * the call sends its own request; otherwise the call sends nothing and
 * returns 258. With the simulator of this package an owed reply never
 * expires by time: it comes, or the server ends (the process is checked)
 * and a new one takes over. A late acknowledgement never answers another
 * call: every wake is checked against the record.
 * With a server that keeps no record, an owed reply is settled by its
 * acknowledgement, by a server starting (it sets KOB32Started), by
 * `kobctl channel reset`, or 60 s after its request went out.
 * All programs on one bus must use the same version of this library.
 * Out-parameters (int32_t *) receive the server's reply words whenever the
 * server replied in time, also when its result code is not 0; after a lock or
 * reply time-out they are left as they were. A NULL out-parameter or reply
 * buffer is skipped, never written. A NULL command buffer with a positive
 * size sends that many zero bytes.
 *
 * Call log: with the environment variable KOBDRV_LOG naming a file when the
 * library is loaded ("%p" in it becomes the process id), every call, the
 * load and the unload write one JSON line to that file: the arguments, the
 * request and the reply, the status and message, what the call saw of the
 * bus lock and of an earlier reply still owed, and the times. Off by
 * default; on, every call returns what it returns without it. Only a
 * regular file is written (not a device such as NUL or COM1, a pipe or a
 * file that is not a log already); past 64 MiB it becomes FILE.1 and a new
 * one is begun. KOBSrv32.EXE --replay serves such a log as the server, to
 * the unchanged program. Format and replay: README.md, "Call log and
 * replay".
 *
 * Threads: every call may be made from any thread; calls of all threads and
 * processes take turns on the one bus lock. The error text is process-wide:
 * GetLastErrorText returns the message of the last failure of any thread,
 * always one whole message, and a thread ended inside a call (even with
 * TerminateThread) cannot block the calls of others.
 */
#ifndef KOBDRV32_H
#define KOBDRV32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KOB_CALL __stdcall
#else
#define KOB_CALL
#endif

#ifndef KOB_EXPORT
#define KOB_EXPORT
#endif

#define KOB_OK                     0
#define KOB_WAIT_ABANDONED         128
#define KOB_WAIT_TIMEOUT           258
#define KOB_WAIT_FAILED            (-1)
#define KOB_ERR_SIZEOUT_TOO_LARGE  13000
#define KOB_ERR_SIZEIN_TOO_LARGE   13001
#define KOB_ERR_CHANNEL_RANGE      13002
#define KOB_ERR_LOCK_TIMEOUT       1000100
#define KOB_ERR_INIT_NO_ACK        1000101

/* Size of the buffer GetLastErrorText fills, NUL included. */
#define KOB_ERROR_TEXT_SIZE        512
/* Limits of the raw command calls. */
#define KOB_RAW_REQUEST_MAX        120
#define KOB_RAW_REPLY_MAX          140
/* Channels of an NQ7 device: 0 to KOB_NQ7_CHANNELS - 1. */
#define KOB_NQ7_CHANNELS           4

/* ---- Error text ------------------------------------------------------- */

/* @1. Copies "KOBDrv32.DLL version 5.08 \n" followed by the message of the
 * last failure into buffer, which must hold KOB_ERROR_TEXT_SIZE (512) bytes.
 * A message longer than 483 characters is cut for good to its first 466
 * characters and a newline, and this first fetch appends "ERR MSG TOO LONG!".
 * Sends nothing, takes no bus lock. Returns 0; with buffer NULL writes
 * nothing and returns 0. */
KOB_EXPORT int32_t KOB_CALL GetLastErrorText(char *buffer);

/* ---- Bus management (waits 1000 / 1000 ms unless stated) -------------- */

/* @2. Initialises the bus with two server-defined values. Reply wait 25 s.
 * Returns 0, the server's code, KOB_ERR_LOCK_TIMEOUT, or KOB_ERR_INIT_NO_ACK
 * when no reply came or the request was not sent because an earlier reply
 * was still due (error text unchanged). */
KOB_EXPORT int32_t KOB_CALL InitializeKOB(int32_t value1, int32_t value2);

/* @3 to @6 and @11: questions whose answer is the returned value itself.
 * An answer other than 0 also replaces the error text with the server's
 * text (128 and 258: the wait message), so an answer cannot be told from a
 * failure code of the same value. */
KOB_EXPORT int32_t KOB_CALL IsInitialized(void);       /* @3 */
KOB_EXPORT int32_t KOB_CALL GetCommPort(void);         /* @4 */
KOB_EXPORT int32_t KOB_CALL IsAnalog(void);            /* @5 */
KOB_EXPORT int32_t KOB_CALL GetNumberOfDevices(void);  /* @6 */
KOB_EXPORT int32_t KOB_CALL GetBusyStatus(void);       /* @11 */

/* @7. Four information words of a device. */
KOB_EXPORT int32_t KOB_CALL GetDeviceInfo(int32_t device, int32_t *info1,
                                          int32_t *info2, int32_t *info3,
                                          int32_t *info4);
/* @8. Gives device a new bus address. */
KOB_EXPORT int32_t KOB_CALL SetDeviceAddress(int32_t device, int32_t address);
/* @9. Sets the bus baud rate. Reply wait 5000 ms. */
KOB_EXPORT int32_t KOB_CALL SetBaudRate(int32_t baudRate);
/* @10, @12. Reset and close the bus (the library itself keeps working). */
KOB_EXPORT int32_t KOB_CALL ResetKOB(void);
KOB_EXPORT int32_t KOB_CALL CloseKOB(void);
/* @15. Eight information words of a device; info1..info4 as GetDeviceInfo.
 * The words come from the reply offsets 8..20 (info1..info4), 24 (info8) and
 * 28..36 (info5..info7), stored in that order of offsets, which matters only
 * when two pointers name the same place. */
KOB_EXPORT int32_t KOB_CALL GetAllDeviceInfo(int32_t device, int32_t *info1,
                                             int32_t *info2, int32_t *info3,
                                             int32_t *info4, int32_t *info5,
                                             int32_t *info6, int32_t *info7,
                                             int32_t *info8);

/* ---- Raw commands (waits 5000 ms for the lock) ------------------------- */

/* @13. Sends sizeout bytes of command (0..120) and receives sizein bytes
 * (0..140) into reply; reply wait 10 s. sizeout > 120 returns 13000 and
 * sizein > 140 returns 13001 (checked in that order) before anything is sent.
 * A negative size is sent as it is and nothing is copied in that direction.
 * A NULL command with a positive sizeout sends that many zero bytes.
 * reply is filled whenever the server replied, also with a failure code. */
KOB_EXPORT int32_t KOB_CALL Mcommand(const unsigned char *command,
                                     int32_t sizeout, unsigned char *reply,
                                     int32_t sizein);
/* @14. As Mcommand with one byte per 32-bit element: the low 8 bits of each
 * command element are sent, each reply byte arrives as 0..255. Reply wait
 * 1000 ms. */
KOB_EXPORT int32_t KOB_CALL McommandLong(const int32_t *command,
                                         int32_t sizeout, int32_t *reply,
                                         int32_t sizein);

/* ---- Q4 devices -------------------------------------------------------- */

KOB_EXPORT int32_t KOB_CALL Q4SetStrobe(void);                              /* @16 */
KOB_EXPORT int32_t KOB_CALL Q4SetSleep(void);                               /* @17 */
KOB_EXPORT int32_t KOB_CALL Q4SetWakeup(void);                              /* @18 */
KOB_EXPORT int32_t KOB_CALL Q4SetOrigin(int32_t device);                    /* @19 */
KOB_EXPORT int32_t KOB_CALL Q4GetMode(int32_t device, int32_t *mode);       /* @20 */
KOB_EXPORT int32_t KOB_CALL Q4SetMode(int32_t device, int32_t mode);        /* @21 */
KOB_EXPORT int32_t KOB_CALL Q4GetResolution(int32_t device, int32_t *resolution); /* @22 */
KOB_EXPORT int32_t KOB_CALL Q4SetResolution(int32_t device, int32_t resolution);  /* @23 */
KOB_EXPORT int32_t KOB_CALL Q4GetPosition(int32_t device, int32_t *position);     /* @24 */
KOB_EXPORT int32_t KOB_CALL Q4SetPosition(int32_t device, int32_t position);      /* @25 */
KOB_EXPORT int32_t KOB_CALL Q4StopClocks(int32_t device);                   /* @54 */
KOB_EXPORT int32_t KOB_CALL Q4RestartClocks(int32_t device);                /* @55 */

/* ---- P6 devices -------------------------------------------------------- */

KOB_EXPORT int32_t KOB_CALL P6GetInput(int32_t device, int32_t *input);     /* @26 */
KOB_EXPORT int32_t KOB_CALL P6SetOutput(int32_t device, int32_t output);    /* @27 */
KOB_EXPORT int32_t KOB_CALL P6SetMotors(int32_t device, int32_t motors);    /* @28 */
KOB_EXPORT int32_t KOB_CALL P6SetInitialOutput(int32_t device, int32_t initialOutput); /* @29 */
KOB_EXPORT int32_t KOB_CALL P6SetInitialMotors(int32_t device, int32_t initialMotors); /* @30 */

/* ---- LX9 devices ------------------------------------------------------- */

KOB_EXPORT int32_t KOB_CALL LX9GetPosition1(int32_t device, int32_t *position);   /* @31 */
KOB_EXPORT int32_t KOB_CALL LX9GetPosition2(int32_t device, int32_t *position);   /* @32 */
KOB_EXPORT int32_t KOB_CALL LX9SetOrigin(int32_t device);                         /* @33 */
KOB_EXPORT int32_t KOB_CALL LX9GetMode(int32_t device, int32_t *mode);            /* @34 */
KOB_EXPORT int32_t KOB_CALL LX9SetMode(int32_t device, int32_t mode);             /* @35 */
KOB_EXPORT int32_t KOB_CALL LX9GetResolution(int32_t device, int32_t *resolution); /* @36 */
KOB_EXPORT int32_t KOB_CALL LX9SetResolution(int32_t device, int32_t resolution);  /* @37 */
KOB_EXPORT int32_t KOB_CALL LX9SetPosition1(int32_t device, int32_t position);    /* @38 */
KOB_EXPORT int32_t KOB_CALL LX9GetInput(int32_t device, int32_t *input);          /* @39 */
KOB_EXPORT int32_t KOB_CALL LX9SetOutput(int32_t device, int32_t output);         /* @40 */
KOB_EXPORT int32_t KOB_CALL LX9SetPosition2(int32_t device, int32_t position);    /* @41 */

/* ---- NQ7 devices --------------------------------------------------------
 * The per-channel calls take channel 0..3; any other value (negative
 * included) returns KOB_ERR_CHANNEL_RANGE at once with the error text
 * "function <name> \nCommand aborted, channel out of range", sends nothing
 * and leaves the out-parameter as it was. */

KOB_EXPORT int32_t KOB_CALL NQ7GetMode(int32_t device, int32_t *mode);            /* @42 */
KOB_EXPORT int32_t KOB_CALL NQ7SetMode(int32_t device, int32_t mode);             /* @43 */
KOB_EXPORT int32_t KOB_CALL NQ7Reset(int32_t device, int32_t channel);            /* @44 */
KOB_EXPORT int32_t KOB_CALL NQ7GetResolution(int32_t device, int32_t channel, int32_t *resolution); /* @45 */
KOB_EXPORT int32_t KOB_CALL NQ7SetResolution(int32_t device, int32_t channel, int32_t resolution);  /* @46 */
KOB_EXPORT int32_t KOB_CALL NQ7GetPosition(int32_t device, int32_t channel, int32_t *position);     /* @47 */
KOB_EXPORT int32_t KOB_CALL NQ7SetPosition(int32_t device, int32_t channel, int32_t position);      /* @48 */
KOB_EXPORT int32_t KOB_CALL NQ7SetCMR(int32_t device, int32_t channel, int32_t cmr);               /* @49 */
KOB_EXPORT int32_t KOB_CALL NQ7GetCMR(int32_t device, int32_t channel, int32_t *cmr);              /* @50 */
/* @51, @53: four position words of the device, from the reply offsets 8, 12,
 * 16 and 20 in argument order; what each means is the server's. The two
 * differ only in their command codes. */
KOB_EXPORT int32_t KOB_CALL NQ7GetAllPositions(int32_t device, int32_t *position1,
                                               int32_t *position2, int32_t *position3,
                                               int32_t *position4);
KOB_EXPORT int32_t KOB_CALL NQ7SetModeVolatile(int32_t device, int32_t mode);     /* @52 */
KOB_EXPORT int32_t KOB_CALL NQ7GetAllPositionsOrdered(int32_t device, int32_t *position1,
                                                      int32_t *position2, int32_t *position3,
                                                      int32_t *position4);

#ifdef __cplusplus
}
#endif

#endif /* KOBDRV32_H */
