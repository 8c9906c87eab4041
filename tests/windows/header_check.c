/*
 * orvane.h from a C program linked against the import library: every
 * function is called through the header's declarations, so the link
 * resolves all thirteen (on 32-bit, the decorated _Name@N symbols of
 * __stdcall). Run without arguments it only asks for the version; with a
 * port name it opens it and sends an emergency stop.
 */
#include "orvane.h"

#include <stdio.h>

int main(int argc, char **argv) {
    if (GetDllVersion() != 1) {
        return 1;
    }
    if (argc < 2) {
        printf("header check: version %d\n", (int)GetDllVersion());
        return 0;
    }
    OrvaneHandle port = OpenDevice(argv[1]);
    if (port == NULL) {
        return 2;
    }
    int32_t ok = SendCommand(port, 0, 0x45, 0) && EmergencyStop(port) && DisplayAddress(port) &&
                 SendChannelCmd(port, 1, 0x53, 1) && SetRelay(port, 1, 1) && ClearRelay(port, 1, 1) &&
                 ToggleRelay(port, 1, 1) && SetAddress(port, 1, 1) && ForceAddressReset(port) &&
                 SendByte(port, 1, 0);
    return CloseDevice(port) && ok ? 0 : 3;
}
