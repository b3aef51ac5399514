/* A C program on NUVRA.dll through its import library (NUVRA.lib), as the
   README shows it: formats a card image, writes a file on it and lists the
   root.  Built with: i686-w64-mingw32-gcc -Iinclude card.c NUVRA.lib */
#include <stdio.h>
#include <string.h>

#include "nuvra.h"

int main(int argc, char **argv) {
    const char text[] = "Hello, card\r\n";
    uint32_t written = 0;
    uint32_t count = 16;
    DirListing records[16];
    NUVRA_DEVICE card;
    NUVRA_FILE file;
    if (argc != 2) {
        fprintf(stderr, "usage: %s CARD\n", argv[0]);
        return 2;
    }
    if (!NUVRA_Format(argv[1], 0)) {
        fprintf(stderr, "format: 0x%08lX\n", (unsigned long)NUVRA_GetError());
        return 1;
    }
    card = NUVRA_OpenDev(argv[1]);
    if (card == NULL) {
        fprintf(stderr, "open: 0x%08lX\n", (unsigned long)NUVRA_GetError());
        return 1;
    }
    if (!NUVRA_Create(card, "HELLO.TXT", NULL) || (file = NUVRA_Open(card, "HELLO.TXT", NUVRA_MODE_WRITE)) == NULL ||
        !NUVRA_Write(card, file, text, (uint32_t)strlen(text), &written) || !NUVRA_Close(card, file) ||
        !NUVRA_ListDir(card, records, &count)) {
        fprintf(stderr, "failed: 0x%08lX\n", (unsigned long)NUVRA_GetError());
        NUVRA_CloseDev(card);
        return 1;
    }
    printf("%lu entries, %.11s first\n", (unsigned long)count, (const char *)records[0].rawName);
    return NUVRA_CloseDev(card) ? 0 : 1;
}
