/* A C program: the public headers compile as C, and the exports link and
   answer from C with the records' layouts as C sees them. */
#include <stddef.h>
#include <stdio.h>

#include "corvane.h"
#include "nuvra.h"
#include "nuvra_result_text.h"

static int failures = 0;

static void Check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void) {
    DirListing listing;
    EntryInfo info;
    MediaAttributes media;
    uint32_t count = 0;
    NUVRA_DEVICE device = NULL;

    Check(sizeof listing == 278 && offsetof(DirListing, longName) == 13, "DirListing layout");
    Check(sizeof info == 12 && offsetof(EntryInfo, attributes) == 8, "EntryInfo layout");
    Check(nuvra_result_text(NUVRA_E_BUSY)[0] != '\0' && nuvra_result_text(CVN_E_IO)[0] != '\0', "result texts");
    Check(sizeof media == 17, "MediaAttributes layout");
    Check(NUVRA_GetError() == 0, "no last result before any call");
    Check(NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0) == NUVRA_OPT_LONG_NAMES, "option set");
    Check(NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES) == 0, "option cleared");
    Check(NUVRA_ListDir(device, NULL, &count) == 0 && NUVRA_GetError() == NUVRA_E_BAD_HANDLE, "bad handle");
    Check(NUVRA_isFormatDone() == NUVRA_OK, "no format running");
    Check(NUVRA_ListDev(NULL, &count) == 1, "device count");
    printf("%d passed, %d failed\n", 9 - failures, failures);
    return failures == 0 ? 0 : 1;
}
