/* A C program that loads NUVRA.dll at run time, as the README shows it:
   finds NUVRA_OpenDev and NUVRA_GetMeidaAttribute by name and prints the
   card's free bytes.  Built with: i686-w64-mingw32-gcc -Iinclude card.c */
#include <windows.h>

#include <stdio.h>

#include "nuvra.h"

typedef NUVRA_DEVICE(NUVRA_API *OpenDevFn)(const char *);
typedef int(NUVRA_API *CloseDevFn)(NUVRA_DEVICE);
typedef int(NUVRA_API *MediaFn)(NUVRA_DEVICE, MediaAttributes *);

int main(int argc, char **argv) {
    HMODULE dll;
    OpenDevFn openDev;
    CloseDevFn closeDev;
    MediaFn media;
    NUVRA_DEVICE card;
    MediaAttributes attributes;
    int ok;
    if (argc != 2) {
        fprintf(stderr, "usage: %s CARD\n", argv[0]);
        return 2;
    }
    dll = LoadLibraryA("NUVRA.dll");
    if (dll == NULL) return 1;
    openDev = (OpenDevFn)(void (*)(void))GetProcAddress(dll, "NUVRA_OpenDev");
    closeDev = (CloseDevFn)(void (*)(void))GetProcAddress(dll, "NUVRA_CloseDev");
    media = (MediaFn)(void (*)(void))GetProcAddress(dll, "NUVRA_GetMeidaAttribute");
    if (openDev == NULL || closeDev == NULL || media == NULL) return 1;
    card = openDev(argv[1]);
    ok = card != NULL && media(card, &attributes);
    if (ok) printf("%lu bytes free\n", (unsigned long)attributes.freeBytes);
    if (card != NULL) closeDev(card);
    FreeLibrary(dll);
    return ok ? 0 : 1;
}
