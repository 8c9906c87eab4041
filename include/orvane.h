/*
 * orvane.h - drive Orvane relay cards over a serial line.
 *
 * Every command becomes a five-byte frame (0x0D, address, command,
 * parameter, checksum) that is written six times in a row, 30 bytes in one
 * write, at 2400 baud 8N1 without flow control. The link is one-way: a
 * nonzero result means the port took all 30 bytes, never that a card acted.
 *
 * Results are 32-bit integers: nonzero for success, 0 for failure. The
 * library keeps no state, allocates nothing and never throws; on failure the
 * platform's error value (errno, or GetLastError() on Windows) is left as
 * the failing system call set it.
 *
 * Addresses, command bytes and values are cut to their low 8 bits without
 * complaint. Relay and channel numbers are the one thing that is checked.
 */
#ifndef ORVANE_H
#define ORVANE_H

#include <stdint.h>

/* The interface version: what GetDllVersion returns and the number in the
 * shared library's name (liborvane.so.1). It moves only when a change would
 * break hosts built against an earlier one, never with a release. The build
 * and the Python package read it from this line. */
#define ORVANE_INTERFACE_VERSION 1

/* ORVANE_CALL: the calling convention of every exported function. 32-bit
 * Windows hosts (Visual Basic, Delphi stdcall, P/Invoke, LabVIEW WINAPI)
 * expect __stdcall; every other target has a single convention. */
#if defined(_WIN32) && !defined(_WIN64)
#define ORVANE_CALL __stdcall
#else
#define ORVANE_CALL
#endif

/* ORVANE_API: marks the exported functions. Define ORVANE_STATIC when
 * compiling the sources straight into a program. */
#if defined(ORVANE_STATIC)
#define ORVANE_API
#elif defined(_WIN32)
#if defined(ORVANE_BUILDING)
#define ORVANE_API __declspec(dllexport)
#else
#define ORVANE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define ORVANE_API __attribute__((visibility("default")))
#else
#define ORVANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * An open serial port. Opaque and pointer-sized: on Windows it is the port's
 * HANDLE, elsewhere an encoded file descriptor. NULL means "no port".
 *
 * The handle is the system's descriptor itself, not an object of the
 * library's: nothing marks it as closed. After CloseDevice the same number
 * may at once belong to another file that the process opens, so a command
 * or a second CloseDevice on it would write to that file or close it. Never
 * use a handle after passing it to CloseDevice.
 *
 * After fork() the child shares the open port with its parent. Only the
 * process that opened the port releases it: CloseDevice in a child closes
 * the child's copy and leaves the port held for the parent. A child that
 * does not send should close its copy at once (exec closes it by itself);
 * once the parent has closed the port, a copy still open in a child no
 * longer keeps other programs out.
 */
typedef struct OrvanePort_ *OrvaneHandle;

/**
 * Open a serial port for the card's line: 2400 baud, 8 data bits, no
 * parity, 1 stop bit, no flow control, raw output. The port is opened for
 * writing only and exclusively: while this handle is open, other opens of
 * the same port fail. A missing device is never created.
 *
 * port_name is passed to the platform unchanged: "/dev/ttyUSB0" on Linux,
 * "COM3" on Windows. Windows ports above COM9 need the "\\.\COM10" form.
 *
 * Returns the handle, or NULL when the port cannot be opened, is busy, is
 * not a serial port or refuses the line settings; nothing is left open then.
 * On Linux a port that another program has marked exclusive is busy for
 * root too (EBUSY), and a pseudo-terminal master, which has no line behind
 * it, is not a serial port (ENOTTY); its slave is accepted.
 */
ORVANE_API OrvaneHandle ORVANE_CALL OpenDevice(const char *port_name);

/**
 * Send one command: the frame 0x0D, address, command, parameter, checksum,
 * six times over in one 30-byte write. Only the low 8 bits of address,
 * command and parameter are used; no value is rejected. Returns when the
 * bytes have been handed to the line. A far end that stops taking bytes (a
 * stalled device) blocks the call for as long as it stalls; a signal does
 * not end the wait.
 *
 * Returns nonzero only when all 30 bytes were accepted, 0 otherwise (a NULL
 * or unsuitable handle, a port that has gone away, a short write). The
 * handle is not validated beyond what the platform checks: see OrvaneHandle
 * for why a closed handle must not be passed.
 */
ORVANE_API int32_t ORVANE_CALL SendCommand(OrvaneHandle handle, int32_t address, int32_t command,
                                           int32_t parameter);

/** Emergency stop: frame 0D 00 45 00 AE to every card. Result as SendCommand. */
ORVANE_API int32_t ORVANE_CALL EmergencyStop(OrvaneHandle handle);

/** Ask the cards to show their address: frame 0D 00 44 00 AF. Result as SendCommand. */
ORVANE_API int32_t ORVANE_CALL DisplayAddress(OrvaneHandle handle);

/**
 * Send any command byte with a channel number: parameter byte 0x30 + channel.
 * channel must be 1 to 8; any other value (0, 9, negative) returns 0 and
 * sends nothing. Otherwise the result is SendCommand's.
 */
ORVANE_API int32_t ORVANE_CALL SendChannelCmd(OrvaneHandle handle, int32_t address, int32_t command,
                                              int32_t channel);

/** Switch relay 1..8 on (command 'S'). Other relay numbers: 0, nothing sent. */
ORVANE_API int32_t ORVANE_CALL SetRelay(OrvaneHandle handle, int32_t address, int32_t relay);

/** Switch relay 1..8 off (command 'C'). Other relay numbers: 0, nothing sent. */
ORVANE_API int32_t ORVANE_CALL ClearRelay(OrvaneHandle handle, int32_t address, int32_t relay);

/** Toggle relay 1..8 (command 'T'). Other relay numbers: 0, nothing sent. */
ORVANE_API int32_t ORVANE_CALL ToggleRelay(OrvaneHandle handle, int32_t address, int32_t relay);

/**
 * Give the card at `address` a new address (command 'A'). new_address goes
 * out as a raw byte (low 8 bits), not as a digit. Result as SendCommand.
 */
ORVANE_API int32_t ORVANE_CALL SetAddress(OrvaneHandle handle, int32_t address, int32_t new_address);

/** Force an address reset on the cards: frame 0D 00 46 00 AD. Result as SendCommand. */
ORVANE_API int32_t ORVANE_CALL ForceAddressReset(OrvaneHandle handle);

/** Send a raw byte (low 8 bits of value) to a card (command 'B'). Result as SendCommand. */
ORVANE_API int32_t ORVANE_CALL SendByte(OrvaneHandle handle, int32_t address, int32_t value);

/**
 * Close a handle from OpenDevice. Nothing is sent first. Returns nonzero
 * when the platform closed it, 0 otherwise (for NULL, say). The handle must
 * not be used afterwards, not even for a second CloseDevice: see
 * OrvaneHandle.
 */
ORVANE_API int32_t ORVANE_CALL CloseDevice(OrvaneHandle handle);

/** The library's interface version, ORVANE_INTERFACE_VERSION (1). Touches no port. */
ORVANE_API int32_t ORVANE_CALL GetDllVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_H */
