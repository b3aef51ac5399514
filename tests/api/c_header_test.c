/* A C program: the public headers compile as C, and the exports link and
   answer from C with the records' layouts as C sees them. */
#include <stddef.h>
#include <stdio.h>

#include "corvane.h"
#include "nuvra.h"
#include "nuvra_code_page.h"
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
    {
        /* CAFÉ as the card stores it: É is 0x90 in code page 850. */
        const uint8_t raw[4] = {'C', 'A', 'F', 0x90};
        char text[4 * NUVRA_CP850_UTF8_MAX + 1];
        Check(nuvra_cp850_to_utf8(raw, 4, text, sizeof text) == 5 && (unsigned char)text[3] == 0xC3 &&
                  (unsigned char)text[4] == 0x89 && text[5] == '\0',
              "an 8.3 name's code page 850 byte as UTF-8");
        Check(NUVRA_ATTR_DIRECTORY == 0x10u && NUVRA_ATTR_READ_ONLY == 0x01u, "attribute bits");
    }
    Check(NUVRA_GetError() == 0, "no last result before any call");
    Check(NUVRA_SetOption(NUVRA_OPT_LONG_NAMES, 0) == NUVRA_OPT_LONG_NAMES, "option set");
    Check(NUVRA_SetOption(0, NUVRA_OPT_LONG_NAMES) == 0, "option cleared");
    Check(NUVRA_ListDir(device, NULL, &count) == 0 && NUVRA_GetError() == NUVRA_E_BAD_HANDLE, "bad handle");
    Check(NUVRA_isFormatDone() == NUVRA_OK, "no format running");
    Check(NUVRA_ListDev(NULL, &count) == 1, "device count");
    printf("%d passed, %d failed\n", 9 - failures, failures);
    return failures == 0 ? 0 : 1;
}
