/*
 * A Windows host for the Wine test: loads Orvane.dll at run time, as the
 * hosts of the DLL do, finds every function by name and by ordinal, then
 * carries out the commands that the test driver writes to its standard
 * input, one per line, answering each with one line:
 *
 *   open NAME        OpenDevice(NAME)       -> "open <0|1> <GetLastError>"
 *   open-null        OpenDevice(NULL)       -> same
 *   handle-null      the current handle becomes NULL
 *   FUNCTION ARGS    any other export, with the current handle first where it
 *                    takes one            -> "FUNCTION <result> <GetLastError>"
 *   hold PATH        opens PATH exclusively and keeps it open -> "hold <0|1> <err>"
 *   release          closes what hold opened
 *   exclusive PATH   opens PATH exclusively and closes it again -> "exclusive <0|1> <err>"
 *   quit
 *
 * Usage: wine_host DLL
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvane.h"

typedef OrvaneHandle(ORVANE_CALL *OpenFn)(const char *);
typedef int32_t(ORVANE_CALL *VersionFn)(void);
typedef int32_t(ORVANE_CALL *Handle0Fn)(OrvaneHandle);
typedef int32_t(ORVANE_CALL *Handle2Fn)(OrvaneHandle, int32_t, int32_t);
typedef int32_t(ORVANE_CALL *Handle3Fn)(OrvaneHandle, int32_t, int32_t, int32_t);

struct Export {
    const char *name;
    WORD ordinal;
    int values; /* int32_t arguments after the handle; -1: no handle */
    FARPROC proc;
};

static struct Export exports[] = {
    {"OpenDevice", 1, -1, NULL},      {"SendCommand", 2, 3, NULL},    {"EmergencyStop", 3, 0, NULL},
    {"DisplayAddress", 4, 0, NULL},   {"SendChannelCmd", 5, 3, NULL}, {"SetRelay", 6, 2, NULL},
    {"ClearRelay", 7, 2, NULL},       {"ToggleRelay", 8, 2, NULL},    {"SetAddress", 9, 2, NULL},
    {"ForceAddressReset", 10, 0, NULL}, {"SendByte", 11, 2, NULL},    {"CloseDevice", 12, 0, NULL},
    {"GetDllVersion", 13, -1, NULL},
};
#define EXPORT_COUNT (sizeof exports / sizeof exports[0])

static struct Export *find(const char *name) {
    for (size_t i = 0; i < EXPORT_COUNT; ++i) {
        if (strcmp(exports[i].name, name) == 0) {
            return &exports[i];
        }
    }
    return NULL;
}

/* Resolves every export both ways; both must give the same address, and
 * nothing beyond the table (ordinal 14, the decorated names) may resolve. */
static int load(const char *path) {
    HMODULE dll = LoadLibraryA(path);
    if (dll == NULL) {
        printf("load-error LoadLibrary %lu\n", GetLastError());
        return 0;
    }
    int ok = 1;
    for (size_t i = 0; i < EXPORT_COUNT; ++i) {
        FARPROC by_name = GetProcAddress(dll, exports[i].name);
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(exports[i].ordinal));
        if (by_name == NULL || by_ordinal == NULL || by_name != by_ordinal) {
            printf("load-error %s: by name %s, by ordinal %u %s\n", exports[i].name,
                   by_name ? "found" : "missing", exports[i].ordinal,
                   by_ordinal == NULL ? "missing" : by_ordinal == by_name ? "same" : "different");
            ok = 0;
        }
        exports[i].proc = by_name;
    }
    static const char *const absent[] = {"OpenDevice@4", "_OpenDevice@4", "_OpenDevice", "DllMain"};
    for (size_t i = 0; i < sizeof absent / sizeof absent[0]; ++i) {
        if (GetProcAddress(dll, absent[i]) != NULL) {
            printf("load-error %s is exported\n", absent[i]);
            ok = 0;
        }
    }
    if (GetProcAddress(dll, MAKEINTRESOURCEA(EXPORT_COUNT + 1)) != NULL) {
        printf("load-error ordinal %u is exported\n", (unsigned)(EXPORT_COUNT + 1));
        ok = 0;
    }
    if (ok) {
        printf("loaded %u\n", (unsigned)EXPORT_COUNT);
    }
    return ok;
}

static void report(const char *what, long result, DWORD error) {
    printf("%s %ld %lu\n", what, result, error);
}

static HANDLE open_exclusive(const char *path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       NULL);
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: wine_host DLL\n");
        return 2;
    }
    if (!load(argv[1])) {
        return 1;
    }
    OpenFn open_device = (OpenFn)(void (*)(void))find("OpenDevice")->proc;
    OrvaneHandle handle = NULL;
    HANDLE held = INVALID_HANDLE_VALUE;
    char line[1024];
    while (fgets(line, sizeof line, stdin) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        char *rest = strchr(line, ' ');
        if (rest != NULL) {
            *rest++ = '\0';
        } else {
            rest = line + strlen(line);
        }
        SetLastError(0);
        if (strcmp(line, "quit") == 0) {
            break;
        } else if (strcmp(line, "open") == 0 || strcmp(line, "open-null") == 0) {
            handle = open_device(strcmp(line, "open") == 0 ? rest : NULL);
            DWORD error = GetLastError();
            report("open", handle != NULL, error);
        } else if (strcmp(line, "handle-null") == 0) {
            handle = NULL;
            report("handle-null", 1, 0);
        } else if (strcmp(line, "hold") == 0) {
            held = open_exclusive(rest);
            DWORD error = GetLastError();
            report("hold", held != INVALID_HANDLE_VALUE, error);
        } else if (strcmp(line, "release") == 0) {
            report("release", CloseHandle(held), GetLastError());
            held = INVALID_HANDLE_VALUE;
        } else if (strcmp(line, "exclusive") == 0) {
            HANDLE h = open_exclusive(rest);
            DWORD error = GetLastError();
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
            }
            report("exclusive", h != INVALID_HANDLE_VALUE, error);
        } else {
            const struct Export *e = find(line);
            int32_t v[3] = {0, 0, 0};
            int given = 0;
            char *p = rest;
            while (e != NULL && given < 3 && *p != '\0') {
                char *end;
                v[given++] = (int32_t)strtoll(p, &end, 0);
                p = end + strspn(end, " ");
            }
            if (e == NULL || e == find("OpenDevice") || given != (e->values < 0 ? 0 : e->values)) {
                printf("bad-command %s\n", line);
                continue;
            }
            void (*proc)(void) = (void (*)(void))e->proc;
            int32_t result;
            switch (e->values) {
            case -1: result = ((VersionFn)proc)(); break;
            case 0: result = ((Handle0Fn)proc)(handle); break;
            case 2: result = ((Handle2Fn)proc)(handle, v[0], v[1]); break;
            default: result = ((Handle3Fn)proc)(handle, v[0], v[1], v[2]); break;
            }
            DWORD error = GetLastError();
            report(e->name, (long)result, error);
        }
    }
    return 0;
}
