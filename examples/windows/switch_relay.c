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

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane.h"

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
    int32_t address = (int32_t)strtol(argv[2], NULL, 0);
    int32_t relay = (int32_t)strtol(argv[3], NULL, 0);
    const char *action = argv[4];
    if (relay < 1 || relay > 8) {
        fprintf(stderr, "switch_relay: relay must be 1 to 8\n");
        return 2;
    }

    OrvaneHandle port = OpenDevice(port_name);
    if (port == NULL) {
        return fail("cannot open", port_name);
    }
    int32_t sent;
    if (strcmp(action, "on") == 0) {
        sent = SetRelay(port, address, relay);
    } else if (strcmp(action, "off") == 0) {
        sent = ClearRelay(port, address, relay);
    } else if (strcmp(action, "toggle") == 0) {
        sent = ToggleRelay(port, address, relay);
    } else {
        fprintf(stderr, "switch_relay: say on, off or toggle, not %s\n", action);
        CloseDevice(port);
        return 2;
    }
    if (!sent) {
        fail("cannot write to", port_name);
        CloseDevice(port);
        return 1;
    }
    CloseDevice(port);
    printf("relay %ld of card %ld: %s\n", (long)relay, (long)address, action);
    return 0;
}
