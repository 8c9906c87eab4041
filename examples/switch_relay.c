/*
 * switch_relay: switch one relay of an Orvane card from the command line
 * (Linux and macOS; examples/windows/ has the Windows one).
 *
 *   switch_relay PORT ADDRESS RELAY on|off|toggle
 *   switch_relay /dev/ttyUSB0 1 3 on
 *
 *   cc switch_relay.c $(pkg-config --cflags --libs orvane) -o switch_relay
 */
#include <orvane.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PORT ADDRESS RELAY on|off|toggle\n", argv[0]);
        return 2;
    }
    long address = 0;
    long relay = 0;
    if (!parse_number(argv[2], 0, 255, &address)) {
        fprintf(stderr, "%s: an address is 0 to 255 (decimal or 0x hex), not '%s'\n", argv[0], argv[2]);
        return 2;
    }
    if (!parse_number(argv[3], 1, 8, &relay)) {
        fprintf(stderr, "%s: a relay is 1 to 8, not '%s'\n", argv[0], argv[3]);
        return 2;
    }
    int32_t (*command)(OrvaneHandle, int32_t, int32_t) = NULL;
    if (strcmp(argv[4], "on") == 0) {
        command = SetRelay;
    } else if (strcmp(argv[4], "off") == 0) {
        command = ClearRelay;
    } else if (strcmp(argv[4], "toggle") == 0) {
        command = ToggleRelay;
    } else {
        fprintf(stderr, "%s: say on, off or toggle, not '%s'\n", argv[0], argv[4]);
        return 2;
    }

    OrvaneHandle port = OpenDevice(argv[1]);
    if (port == NULL) {
        perror(argv[1]); /* errno says why: EACCES (dialout group?), EBUSY, ENOENT... */
        return 1;
    }
    const int sent = command(port, (int32_t)address, (int32_t)relay) != 0;
    if (!sent) {
        perror("write");
    }
    CloseDevice(port);
    return sent ? 0 : 1;
}
