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

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PORT ADDRESS RELAY on|off|toggle\n", argv[0]);
        return 2;
    }
    const int address = atoi(argv[2]);
    const int relay = atoi(argv[3]);
    int32_t (*command)(OrvaneHandle, int32_t, int32_t) = NULL;
    if (strcmp(argv[4], "on") == 0) {
        command = SetRelay;
    } else if (strcmp(argv[4], "off") == 0) {
        command = ClearRelay;
    } else if (strcmp(argv[4], "toggle") == 0) {
        command = ToggleRelay;
    } else {
        fprintf(stderr, "%s: say on, off or toggle, not %s\n", argv[0], argv[4]);
        return 2;
    }
    if (relay < 1 || relay > 8) {
        fprintf(stderr, "%s: a relay is 1 to 8\n", argv[0]);
        return 2;
    }

    OrvaneHandle port = OpenDevice(argv[1]);
    if (port == NULL) {
        perror(argv[1]); /* errno says why: EACCES (dialout group?), EBUSY, ENOENT... */
        return 1;
    }
    const int sent = command(port, address, relay) != 0;
    if (!sent) {
        perror("write");
    }
    CloseDevice(port);
    return sent ? 0 : 1;
}
