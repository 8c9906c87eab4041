/*
 * switch_relay: switch one relay of an Orvane card from the command line.
 *
 *   switch_relay PORT ADDRESS RELAY on|off|toggle
 *   switch_relay COM3 1 3 on
 *   switch_relay \\.\COM12 2 8 off        (ports above COM9 need \\.\)
 *
 * Build it against the import library that comes with Orvane.dll;
 * Orvane.dll must sit beside the program or on the PATH.
 *
 *   i686-w64-mingw32-gcc switch_relay.c -I include -L build/win32 -lorvane -o switch_relay.exe
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane.h"

/*
 * Reads all of `text` as a number from min to max, decimal or hex after
 * 0x, into *out; returns 0 for anything else. atoi() would take "abc" as 0
 * (address 0) and "3x" as 3: a program that drives relays refuses them.
 */
static int parse_number(const char *text, long min, long max, long *out) {
    const char *digits = text;
    const char *allowed = "0123456789";
    int base = 10;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits += 2;
        allowed = "0123456789abcdefABCDEF";
        base = 16;
    }
    /* Digits only: no sign, no spaces, not empty. */
    if (digits[0] == '\0' || digits[strspn(digits, allowed)] != '\0') {
        return 0;
    }
    errno = 0;
    const long value = strtol(digits, NULL, base);
    if (errno != 0 || value < min || value > max) {
        return 0;
    }
    *out = value;
    return 1;
}

/* Prints what failed and the system's text for GetLastError(). */
static int fail(const char *what, const char *port) {
    DWORD error = GetLastError();
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, text,
                   sizeof text, NULL);
    text[strcspn(text, "\r\n")] = '\0';
    fprintf(stderr, "switch_relay: %s %s: error %lu: %s\n", what, port, error, text);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: switch_relay PORT ADDRESS RELAY on|off|toggle\n");
        return 2;
    }
    const char *port_name = argv[1];
    long address = 0;
    long relay = 0;
    const char *action = argv[4];
    if (!parse_number(argv[2], 0, 255, &address)) {
        fprintf(stderr, "switch_relay: an address is 0 to 255 (decimal or 0x hex), not '%s'\n", argv[2]);
        return 2;
    }
    if (!parse_number(argv[3], 1, 8, &relay)) {
        fprintf(stderr, "switch_relay: a relay is 1 to 8, not '%s'\n", argv[3]);
        return 2;
    }
    if (strcmp(action, "on") != 0 && strcmp(action, "off") != 0 && strcmp(action, "toggle") != 0) {
        fprintf(stderr, "switch_relay: say on, off or toggle, not '%s'\n", action);
        return 2;
    }

    OrvaneHandle port = OpenDevice(port_name);
    if (port == NULL) {
        return fail("cannot open", port_name);
    }
    int32_t sent;
    if (strcmp(action, "on") == 0) {
        sent = SetRelay(port, (int32_t)address, (int32_t)relay);
    } else if (strcmp(action, "off") == 0) {
        sent = ClearRelay(port, (int32_t)address, (int32_t)relay);
    } else {
        sent = ToggleRelay(port, (int32_t)address, (int32_t)relay);
    }
    if (!sent) {
        fail("cannot write to", port_name);
        CloseDevice(port);
        return 1;
    }
    CloseDevice(port);
    printf("relay %ld of card %ld: %s\n", relay, address, action);
    return 0;
}
