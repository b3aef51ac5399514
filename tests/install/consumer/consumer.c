/* A user's program: opens the card image named by its argument, writes a
   file, lists the root and reads the free space, prints the text of a
   failure's code, and checks the card once it is closed. */
#include <stdio.h>
#include <string.h>

#include "corvane.h"
#include "nuvra.h"
#include "nuvra_check.h"
#include "nuvra_result_text.h"

static int Fail(const char *what) {
    uint32_t code = NUVRA_GetError();
    fprintf(stderr, "consumer: %s: %s (0x%08X)\n", what, nuvra_result_text(code), (unsigned)code);
    return 1;
}

int main(int argc, char **argv) {
    static const char text[] = "written by the consumer\n";
    DirListing records[16];
    MediaAttributes media;
    uint32_t count = 16;
    uint32_t done = 0;
    NUVRA_DEVICE card;
    NUVRA_FILE file;
    NuvraCheckSummary summary;

    if (argc != 2) {
        fprintf(stderr, "usage: consumer IMAGE\n");
        return 2;
    }
    NUVRA_SetOption(NUVRA_OPT_ANY_CARD, 0);
    card = NUVRA_OpenDev(argv[1]);
    if (card == NULL) return Fail("open");
    if (!NUVRA_Create(card, "HELLO.TXT", NULL)) return Fail("create");
    file = NUVRA_Open(card, "HELLO.TXT", NUVRA_MODE_WRITE);
    if (file == NULL) return Fail("open HELLO.TXT");
    if (!NUVRA_Write(card, file, text, (uint32_t)strlen(text), &done) || done != strlen(text)) return Fail("write");
    if (!NUVRA_Close(card, file)) return Fail("close");
    if (!NUVRA_ListDir(card, records, &count)) return Fail("list");
    if (!NUVRA_GetMeidaAttribute(card, &media)) return Fail("media");
    printf("entries %u, free %u bytes\n", (unsigned)count, (unsigned)media.freeBytes);
    if (NUVRA_Open(card, "MISSING.TXT", NUVRA_MODE_READ) == NULL)
        printf("MISSING.TXT: %s\n", nuvra_result_text(NUVRA_GetError()));
    if (!NUVRA_CloseDev(card)) return Fail("close card");
    if (NUVRA_Check(argv[1], 0, NULL, NULL, &summary) != NUVRA_OK) return Fail("check");
    printf("check: %u findings, %u files\n", (unsigned)summary.findings[0], (unsigned)summary.files);
    return 0;
}
