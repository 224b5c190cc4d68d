/*
 * Public interface of libQOV_POS_SDK_CORE.so, the library that drives a card-payment terminal
 * over USB serial or TCP/IP.
 *
 * Conventions shared by every function:
 * - Texts are null-terminated wide texts (wchar_t, 32 bits on Linux). The library only reads
 *   the texts it is given and copies what it keeps; the caller keeps ownership of them.
 * - Functions that return int32_t return 0 on success and -1 on failure; after a failure,
 *   QOV_GetErrorCode and QOV_GetErrorMessage tell why.
 * - Texts returned by the library belong to it: never free them. Each stays valid until the
 *   same thread calls the same function again; copy it if you need it longer.
 * - Time-outs are in milliseconds.
 * - Nothing throws across this interface.
 */
#ifndef QOV_POS_SDK_H
#define QOV_POS_SDK_H

/* The version of this interface and of the library built with it. A host built against major
 * version N runs with every library whose SONAME is libQOV_POS_SDK_CORE.so.N. */
#define QOV_POS_SDK_VERSION_MAJOR 1
#define QOV_POS_SDK_VERSION_MINOR 0
#define QOV_POS_SDK_VERSION_PATCH 0

#include <stdint.h>
#include <wchar.h>

#if defined(QOV_POS_SDK_BUILDING)
#define QOV_EXPORT __attribute__((visibility("default")))
#else
#define QOV_EXPORT
#endif

/* The codes QOV_GetErrorCode returns. The binding's own are negative: an argument or a call
 * refused before anything reached a terminal. The transports' are positive: what went wrong on
 * the way to the terminal or back. The message tells apart the failures that share a code.
 * QOV_ERROR_READ_SOCKET is a reply that could not be read: one whose connection stayed open and
 * fell silent for the time-out without verifying, or a read that lost its connection before
 * any data. */
#define QOV_OK 0                             /* no failure recorded */
#define QOV_ERROR_INVALID_VALUE (-10001)     /* a NULL or empty text, or a time-out <= 0 */
#define QOV_ERROR_INVALID_DIRECTORY (-10002) /* the log directory cannot be used */
#define QOV_ERROR_ALLOCATION (-10003)        /* memory or another resource of the library */
#define QOV_ERROR_NULL_CONNECTOR (-10004)    /* no connection of the kind the call needs */
#define QOV_ERROR_OPEN_SERIAL_PORT 1         /* USB: the serial port cannot be opened */
#define QOV_ERROR_READ_SERIAL_PORT 2         /* USB: reading failed or brought nothing */
#define QOV_ERROR_WRITE_SERIAL_PORT 3        /* USB: the request cannot be written */
#define QOV_ERROR_OPEN_SOCKET 4              /* IP: a socket call failed (connect, bind...) */
#define QOV_ERROR_WRITE_SOCKET 5             /* IP: the request cannot be sent */
#define QOV_ERROR_READ_SOCKET 6              /* IP: the reply could not be read (above) */
#define QOV_ERROR_INVALID_IP_ADDRESS 7       /* IP: neither IPv4 dotted nor full IPv6 */
#define QOV_ERROR_INVALID_HASH 8             /* the reply's signature did not verify */
#define QOV_ERROR_NO_DEVICE_FOUND 9          /* USB: no supported device is attached */

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the code of the last recorded failure: QOV_OK (0) for none, else one of the
 * QOV_ERROR_ codes above. */
QOV_EXPORT int32_t QOV_GetErrorCode(void);

/* Returns the message of the last recorded failure, or an empty text; never NULL. */
QOV_EXPORT const wchar_t* QOV_GetErrorMessage(void);

/* Opens a USB connection (first supported serial device) signed with key; key must not be
 * NULL or empty. Releases any earlier USB connection and clears all stored state first. */
QOV_EXPORT int32_t QOV_InitUsbConnection(const wchar_t* key);

/* Opens an IP connection to the terminal at address (IPv4 dotted or full eight-group IPv6)
 * signed with key; neither may be NULL or empty. Releases any earlier IP connection and clears
 * all stored state first. The address form is checked at the first send, which records
 * QOV_ERROR_INVALID_IP_ADDRESS for a host name or a short form ("localhost", "1.2.3", "::1"). */
QOV_EXPORT int32_t QOV_InitIpConnection(const wchar_t* address, const wchar_t* key);

/* Releases the USB connection, if any, and clears all stored state. */
QOV_EXPORT void QOV_ReleaseUsbConnection(void);

/* Releases the IP connection, if any, and clears all stored state. */
QOV_EXPORT void QOV_ReleaseIpConnection(void);

/* Replaces the key of the current connection (USB when one exists, else IP); key must not be
 * NULL or empty. */
QOV_EXPORT int32_t QOV_UpdateKey(const wchar_t* key);

/* Replaces the terminal address of the IP connection; address must not be NULL or empty. */
QOV_EXPORT int32_t QOV_UpdateIpAddress(const wchar_t* address);

/* Signs data and writes it to the USB terminal; timeout (ms, > 0) bounds the wait for the
 * first byte of the reply. Returns 0 once handed on, also when sending then failed (the
 * next QOV_WaitForResponse returns empty and the error functions tell why). */
QOV_EXPORT int32_t QOV_SendDataByUsb(const wchar_t* data, int32_t timeout);

/* Signs data and sends it to the IP terminal's port 9002; timeout (ms, > 0) bounds the wait
 * for the reply on port 9005, not the connect, which to an address where nothing answers
 * blocks for the system's connection time-out (minutes) unless QOV_CancelWaitingPosTerminal
 * ends it from another thread. Results as for QOV_SendDataByUsb. */
QOV_EXPORT int32_t QOV_SendDataByIp(const wchar_t* data, int32_t timeout);

/* Blocks until the reply of the last send, an error, the time-out or a cancel; returns the
 * verified reply, or an empty text (then read the error functions). Never NULL. After an
 * empty text with error code QOV_OK call QOV_CancelWaitingPosTerminal: an answer of unknown
 * form leaves the outcome awaited, and the next send would be dropped. */
QOV_EXPORT const wchar_t* QOV_WaitForResponse(void);

/* Ends a connect or send (over IP) or a wait in progress from another thread, then clears the
 * stored outcome as a send does. An IP connect, send or wait ends within 100 ms, a USB wait at
 * the end of its current 300 ms read window; a reply partly received by then ends there and is
 * verified as a whole one would be. It checks once a second whether the wait has ended, so it
 * returns a second or more later (at once when nothing runs). Always returns 0. */
QOV_EXPORT int32_t QOV_CancelWaitingPosTerminal(void);

/* Logs the current connection to hourly files in directory (created with its parents when
 * missing); directory must not be NULL or empty. Call it after every initialisation. */
QOV_EXPORT int32_t QOV_SetLogDirectoryPath(const wchar_t* directory);

/* Stops logging. Always returns 0. */
QOV_EXPORT int32_t QOV_RemoveLogDirectoryPath(void);

#ifdef __cplusplus
}
#endif

#endif /* QOV_POS_SDK_H */
